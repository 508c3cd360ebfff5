/*
 * Tests the token bucket rate limiter and the rate-limiting chain step built on it. NewRateLimiter
 * checks its arguments and returns a bucket that starts full. TryTake removes one token, and
 * Refill adds one, up to the size. A ticker calls Refill once per interval until Stop is called.
 * SetupRatelimit logs its settings and returns a step that lets a request through while tokens
 * last and otherwise fails it with 429. When the limiter could not be built, the step refuses
 * every request.
 */
#include "http/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/rate_limiter.h"
#include "logging/logger.h"
#include "support/front_test_support.h"
#include "support/log_capture.h"

namespace skelvar {
namespace {

using namespace std::chrono_literals;
using http::testing::RecordingWriter;

// Returns null on a build error, so each caller's ASSERT_NE stops the test.
std::shared_ptr<RateLimiter> Bucket(std::chrono::nanoseconds interval, int64_t size) {
  auto limiter = NewRateLimiter(interval, size);
  EXPECT_TRUE(limiter.ok()) << limiter.error().text();
  return limiter.ok() ? *limiter : nullptr;
}

TEST(TokenBucket, RefusesNonPositiveSizeFirstThenNonPositiveInterval) {
  struct Case {
    std::chrono::nanoseconds interval;
    int64_t size;
    std::string want;
  };
  // The size is checked before the interval: {0s, 0} reports the size error, not the interval
  // error.
  const Case cases[] = {
      {1s, 0, "limit must be greater than zero"},
      {1s, -3, "limit must be greater than zero"},
      {0s, 0, "limit must be greater than zero"},
      {-1s, -1, "limit must be greater than zero"},
      {0s, 5, "invalid limit"},
      {-1ns, 5, "invalid limit"},
  };
  for (const auto& c : cases) {
    auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter.ok()) << c.interval.count() << " " << c.size;
    EXPECT_EQ(limiter.error().text(), c.want) << c.interval.count() << " " << c.size;
  }
  // The smallest positive interval and size are accepted.
  EXPECT_TRUE(NewRateLimiter(1ns, 1).ok());
}

TEST(TokenBucket, StartsFullLetsTheBurstThroughThenRefuses) {
  auto bucket = Bucket(1h, 5);
  ASSERT_NE(bucket, nullptr);
  // An hour-long interval keeps the ticker out of the way, so the counts here come only from the
  // takes.
  EXPECT_EQ(bucket->Available(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bucket->TryTake()) << i;
  EXPECT_FALSE(bucket->TryTake());
  EXPECT_FALSE(bucket->TryTake());
  EXPECT_EQ(bucket->Available(), 0);
}

TEST(TokenBucket, RefillAddsOneTokenAndNeverCreditsBeyondTheSize) {
  auto bucket = Bucket(1h, 2);
  ASSERT_NE(bucket, nullptr);
  // A full bucket refuses the extra token and reports it with false.
  EXPECT_FALSE(bucket->Refill()) << "a full bucket drops the tick";
  EXPECT_EQ(bucket->Available(), 2);
  ASSERT_TRUE(bucket->TryTake());
  ASSERT_TRUE(bucket->TryTake());
  EXPECT_TRUE(bucket->Refill());
  EXPECT_TRUE(bucket->TryTake());
  EXPECT_FALSE(bucket->TryTake());
  // Ten idle intervals give back at most the size.
  int accepted = 0;
  // The bucket is empty with size 2, so only the first two of the ten refills are accepted.
  for (int i = 0; i < 10; ++i) accepted += bucket->Refill() ? 1 : 0;
  EXPECT_EQ(accepted, 2);
  EXPECT_TRUE(bucket->TryTake());
  EXPECT_TRUE(bucket->TryTake());
  EXPECT_FALSE(bucket->TryTake());
}

TEST(TokenBucket, TickerRefillsUpToTheSizeAndStopsOnStop) {
  auto bucket = Bucket(2ms, 3);
  ASSERT_NE(bucket, nullptr);
  // Empties the bucket; the ticker then has to refill it.
  while (bucket->TryTake()) {
  }
  // Many intervals pass: the bucket fills back to its size and never beyond it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The bucket is polled until it is full again, with a deadline so a broken ticker cannot hang
  // the test. At every step it must not go above the size.
  while (bucket->Available() < 3 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_LE(bucket->Available(), 3);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(bucket->Available(), 3) << "no refill within 10 s";
  // 50 ms is about 25 more intervals of 2 ms, and the count still stays at the size.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bucket->Available(), 3);

  // After Stop the bucket is emptied and left alone. If it is still 0 after 50 ms, no tick came
  // after Stop.
  bucket->Stop();
  while (bucket->TryTake()) {
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bucket->Available(), 0) << "refill went on after Stop";
}

TEST(TokenBucket, ConcurrentTakersGetExactlyTheTokensThatExist) {
  constexpr int kThreads = 8;
  constexpr int64_t kSize = 10000;
  auto bucket = Bucket(1h, kSize);
  ASSERT_NE(bucket, nullptr);
  // Runs kThreads takers with `tries` each, plus `refills` puts racing with them as the
  // ticker does; returns {taken, refilled}.
  auto race = [&](int tries, int refills) {
    std::atomic<int64_t> taken{0}, refilled{0};
    // The barrier counts kThreads takers plus the refill thread, so every thread starts together.
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < tries; ++i)
          if (bucket->TryTake()) taken.fetch_add(1);
      });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < refills; ++i)
        if (bucket->Refill()) refilled.fetch_add(1);
    });
    for (auto& th : threads) th.join();
    return std::pair<int64_t, int64_t>(taken.load(), refilled.load());
  };

  // Twice as many tries as tokens: every token is handed out once, none twice.
  auto [taken, refilled] = race(2 * kSize / kThreads, 0);
  EXPECT_EQ(taken, kSize);
  EXPECT_EQ(refilled, 0);
  EXPECT_EQ(bucket->Available(), 0);

  // With refills racing the takes, no token is lost or made up.
  std::tie(taken, refilled) = race(kSize / kThreads, 20000);
  EXPECT_GT(refilled, 0);
  EXPECT_GE(bucket->Available(), 0);
  EXPECT_LE(bucket->Available(), kSize);
  // Every token taken or still there came from an accepted refill, so taken plus available equals
  // refilled.
  EXPECT_EQ(taken + bucket->Available(), refilled);
}

// Runs a step on a Request whose chain holds only that step, then reads back the writer and any
// failure.
class RatelimitStep : public testing::LogCapture {
 protected:
  // Runs the step for one request; returns the writer, and in `failure` what stopped it.
  RecordingWriter Run(const http::HandlerFunc& step, Error* failure = nullptr) {
    RecordingWriter w;
    auto r = http::testing::Get("/metrics");
    // The step is called directly. Request is built only to give it the request, the writer and
    // somewhere to record a failure.
    http::Request request(r, w, {step});
    step(request);
    if (failure) *failure = request.Failure();
    return w;
  }
};

TEST_F(RatelimitStep, PassesWhileTokensLastThenAnswers429RateLimited) {
  auto step = http::SetupRatelimit(1h, 2);
  for (int i = 0; i < 2; ++i) {
    Error failure;
    RecordingWriter w = Run(step, &failure);
    EXPECT_TRUE(failure.ok()) << i;
    // A status of 0 means the writer was never touched, so the step left the answer to the rest of
    // the chain.
    EXPECT_EQ(w.status, 0) << "an admitted request must be left to the rest of the chain";
    EXPECT_TRUE(w.body.empty());
  }
  Error failure;
  RecordingWriter w = Run(step, &failure);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure.text(), "rate limited");
  EXPECT_EQ(w.status, 429);
  // The refusal is answered as text/html with the error text as the body.
  EXPECT_EQ(w.Header("Content-Type"), "text/html");
  EXPECT_EQ(w.body, "rate limited");
  // No init error line was logged for a valid limiter.
  EXPECT_EQ(LineWith("ratelimit middleware init error"), -1);
}

TEST_F(RatelimitStep, LogsItsSettingsAndRefusesEveryScrapeWhenTheLimiterFailed) {
  struct Case {
    std::chrono::nanoseconds interval;
    int64_t size;
    std::string debug;  // what the debug line shows
    std::string error;  // the build error, empty when the limiter is built
  };
  // Durations are printed in compact units, such as 1m30s for 90s and 1.5s for 1500ms. The
  // expected text ends with an escaped "\n" inside the quoted message.
  const Case cases[] = {
      {1s, 100, "rateLimitInterval: 1s, rateLimitSize: 100\\n", ""},
      {90s, 7, "rateLimitInterval: 1m30s, rateLimitSize: 7\\n", ""},
      {1500ms, 1, "rateLimitInterval: 1.5s, rateLimitSize: 1\\n", ""},
      {1s, 0, "rateLimitInterval: 1s, rateLimitSize: 0\\n", "limit must be greater than zero"},
      {0s, 0, "rateLimitInterval: 0s, rateLimitSize: 0\\n", "limit must be greater than zero"},
      {0s, 5, "rateLimitInterval: 0s, rateLimitSize: 5\\n", "invalid limit"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    auto step = http::SetupRatelimit(c.interval, c.size);
    // When the limiter fails, the error line comes first, so the info and debug lines move down by
    // one.
    size_t first = c.error.empty() ? 0 : 1;
    // Exactly two lines are logged for a valid limiter and three for a failed one.
    ASSERT_EQ(lines_.size(), first + 2) << ::testing::PrintToString(lines_);
    if (!c.error.empty()) {
      EXPECT_NE(lines_[0].find("level=error msg=\"ratelimit middleware init error: " + c.error),
                std::string::npos)
          << lines_[0];
    }
    EXPECT_NE(lines_[first].find("level=info msg=\"ratelimit middleware init\""), std::string::npos)
        << lines_[first];
    EXPECT_NE(lines_[first + 1].find("level=debug msg=\"ratelimit middleware init " + c.debug),
              std::string::npos)
        << lines_[first + 1];

    Error failure;
    RecordingWriter w = Run(step, &failure);
    if (c.error.empty()) {
      EXPECT_TRUE(failure.ok());
      EXPECT_EQ(w.status, 0);
      continue;
    }
    // Three runs in a row are each refused with 429, so a failed limiter never admits a request.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(w.status, 429);
      EXPECT_EQ(w.body, "rate limited");
      EXPECT_EQ(failure.text(), "rate limited");
      w = Run(step, &failure);
    }
  }
}

}  // namespace
}  // namespace skelvar
