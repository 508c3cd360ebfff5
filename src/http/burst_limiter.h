// The `rate_limit` of the web configuration: a token bucket of `burst` tokens that gains one
// per `interval`, starting full, and refuses (429) a request that finds it empty. Unlike the
// metrics path's limiter it has no thread: the tokens are worked out from the time of each
// request, which keeps a refused request at one compare-and-swap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace skelvar::http {

class BurstLimiter {
 public:
  // `interval` > 0; `burst` >= 0 (0 refuses every request).
  BurstLimiter(std::chrono::nanoseconds interval, int64_t burst);

  // Takes a token if there is one at `now`; never waits. Thread-safe.
  bool Allow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Whether Allow would take a token now, without taking it.
  bool WouldAllow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

 private:
  int64_t Slack() const;

  const int64_t interval_ns_;
  const int64_t burst_;
  // The time by which every token taken so far has come back (the theoretical arrival time
  // of the generic cell rate algorithm): a request passes while it lies at most burst - 1
  // intervals ahead of now.
  std::atomic<int64_t> due_ns_{std::numeric_limits<int64_t>::min()};
};

}  // namespace skelvar::http
