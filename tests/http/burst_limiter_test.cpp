#include "http/burst_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace skelvar::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bucket starts full with `burst` tokens and gains one per interval, never more than
// `burst`: what Go's rate.Limiter.Allow does with rate.Every(interval).
TEST(BurstLimiter, ATokenBucketThatStartsFull) {
  const Clock::time_point t0 = Clock::now();
  BurstLimiter limiter(1s, 3);
  struct Step {
    std::chrono::milliseconds at;
    bool want;
  };
  const std::vector<Step> steps{
      {0ms, true},    {0ms, true},     {0ms, true},     {0ms, false},     // the burst, then empty
      {999ms, false}, {1000ms, true},  {1000ms, false},                   // one per interval
      {2500ms, true}, {2500ms, false}, {3000ms, true},  {3000ms, false},  // halves add up
      {60s, true},    {60s, true},     {60s, true},     {60s, false},     // idle refills to 3 only
  };
  for (const Step& s : steps) {
    bool would = limiter.WouldAllow(t0 + s.at);
    EXPECT_EQ(limiter.Allow(t0 + s.at), s.want) << s.at.count() << " ms";
    EXPECT_EQ(would, s.want) << s.at.count() << " ms";
  }
}

TEST(BurstLimiter, ABurstOfZeroRefusesEverything) {
  BurstLimiter limiter(1ms, 0);
  EXPECT_FALSE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow(Clock::now() + 1h));
}

TEST(BurstLimiter, HugeValuesDoNotOverflow) {
  BurstLimiter limiter(std::chrono::hours(24 * 365 * 200), std::numeric_limits<int64_t>::max());
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(limiter.Allow());
}

// Many threads take exactly the tokens there are.
TEST(BurstLimiter, ThreadsTakeEachTokenOnce) {
  BurstLimiter limiter(1h, 1000);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++)
        if (limiter.Allow()) passed++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 1000);
}

}  // namespace
}  // namespace skelvar::http
