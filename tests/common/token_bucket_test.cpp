#include "common/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace skelvar {
namespace {

enum class Op { kTake, kCanTake, kPut };

struct Step {
  Op op;
  int64_t now;
  bool want;
  int64_t available;  // Available(now) after the step
};

std::string Name(const Step& s, size_t i) {
  static const char* const kOps[] = {"Take", "CanTake", "Put"};
  return "step " + std::to_string(i) + ": " + kOps[static_cast<int>(s.op)] + " at " +
         std::to_string(s.now);
}

void RunSteps(TokenBucket& bucket, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    bool got = false;
    switch (s.op) {
      case Op::kTake:
        got = bucket.Take(s.now);
        break;
      case Op::kCanTake:
        got = bucket.CanTake(s.now);
        break;
      case Op::kPut:
        got = bucket.Put(s.now);
        break;
    }
    EXPECT_EQ(got, s.want) << Name(s, i);
    EXPECT_EQ(bucket.Available(s.now), s.available) << Name(s, i);
  }
}

// On a running clock: full at first, one token back per interval, never more than the burst.
TEST(TokenBucket, OnARunningClockGainsOneTokenPerInterval) {
  TokenBucket bucket(10, 3);
  RunSteps(
      bucket,
      {
          {Op::kCanTake, 0, true, 3},    {Op::kTake, 0, true, 2},    {Op::kTake, 0, true, 1},
          {Op::kTake, 0, true, 0},       {Op::kTake, 0, false, 0},   {Op::kCanTake, 9, false, 0},
          {Op::kCanTake, 10, true, 1},  // a token only once a whole interval is over
          {Op::kTake, 10, true, 0},      {Op::kTake, 15, false, 0},  {Op::kCanTake, 20, true, 1},
          {Op::kTake, 25, true, 0},  // 15 after the take at 10: a token and half of the next
          {Op::kTake, 30, true, 0},  // the halves add up
          {Op::kTake, 30, false, 0},     {Op::kTake, 35, false, 0},  {Op::kTake, 40, true, 0},
          {Op::kCanTake, 1000, true, 3},  // idle time refills to the burst only
          {Op::kTake, 1000, true, 2},    {Op::kTake, 1000, true, 1}, {Op::kTake, 1000, true, 0},
          {Op::kTake, 1000, false, 0},
      });
}

// Put gives back what Take took, never beyond the burst, on a running clock or a still one.
TEST(TokenBucket, PutGivesATokenBackUnlessFull) {
  TokenBucket running(10, 2);
  RunSteps(running, {
                        {Op::kPut, 0, false, 2},  // full: the token is dropped
                        {Op::kTake, 0, true, 1},
                        {Op::kTake, 0, true, 0},
                        {Op::kPut, 5, true, 1},
                        {Op::kTake, 5, true, 0},
                        {Op::kTake, 5, false, 0},
                        {Op::kPut, 5, true, 1},
                        {Op::kPut, 5, true, 2},
                        {Op::kPut, 5, false, 2},
                        {Op::kTake, 5, true, 1},
                    });
  // The metrics path's limiter: time stands still and only Put gives tokens back.
  TokenBucket still(1, 2);
  RunSteps(still, {
                      {Op::kTake, 0, true, 1},
                      {Op::kTake, 0, true, 0},
                      {Op::kTake, 0, false, 0},
                      {Op::kCanTake, 0, false, 0},
                      {Op::kPut, 0, true, 1},
                      {Op::kCanTake, 0, true, 1},
                      {Op::kPut, 0, true, 2},
                      {Op::kPut, 0, false, 2},
                      {Op::kTake, 0, true, 1},
                  });
}

TEST(TokenBucket, OddSizes) {
  TokenBucket none(10, 0);  // refuses everything, and nothing can be put back
  RunSteps(none, {{Op::kCanTake, 0, false, 0},
                  {Op::kTake, 0, false, 0},
                  {Op::kPut, 0, false, 0},
                  {Op::kTake, 1'000'000, false, 0}});
  TokenBucket negative(10, -5);
  RunSteps(negative, {{Op::kTake, 0, false, 0}});
  TokenBucket one(10, 1);
  RunSteps(one, {{Op::kTake, 0, true, 0}, {Op::kTake, 9, false, 0}, {Op::kTake, 10, true, 0}});
  TokenBucket no_interval(0, 2);  // taken as one unit
  RunSteps(no_interval,
           {{Op::kTake, 0, true, 1}, {Op::kTake, 0, true, 0}, {Op::kTake, 1, true, 0}});
}

TEST(TokenBucket, HugeValuesDoNotOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  TokenBucket huge(kMax / 2, kMax);
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(huge.Take(1000)) << i;
  EXPECT_GT(huge.Available(1000), 0);
}

// Takers and putters racing: no token is handed out twice, lost or made up.
TEST(TokenBucket, ConcurrentTakesAndPutsKeepTheCount) {
  constexpr int kThreads = 4;
  constexpr int64_t kBurst = 1000;
  TokenBucket bucket(1, kBurst);
  std::atomic<int64_t> taken{0}, put{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++)
        if (bucket.Take(0)) taken++;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; i++)
      if (bucket.Put(0)) put++;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(kBurst - taken + put, bucket.Available(0));
}

}  // namespace
}  // namespace skelvar
