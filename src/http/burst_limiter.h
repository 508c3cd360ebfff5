// The `rate_limit` of the web configuration: a token bucket of `burst` tokens that gains one
// per `interval`, starting full, and refuses (429) a request that finds it empty. Unlike the
// metrics path's limiter it has no thread: the bucket runs on the steady clock, so the tokens
// are worked out from the time of each request, which keeps a request at one compare-and-swap.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/token_bucket.h"

namespace skelvar::http {

class BurstLimiter {
 public:
  // `interval` > 0; `burst` >= 0 (0 refuses every request).
  BurstLimiter(std::chrono::nanoseconds interval, int64_t burst);

  // Takes a token if there is one at `now`; never waits. Thread-safe.
  bool Allow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Whether Allow would take a token now, without taking it.
  bool WouldAllow(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

 private:
  TokenBucket bucket_;  // in nanoseconds of the steady clock
};

}  // namespace skelvar::http
