// `RateLimiter`, the metrics path's token bucket: starts full, gives one token per admitted
// request without ever waiting, and gets one token back per interval from its own refill
// thread. The bucket is a TokenBucket whose time stands still, so only the ticks give tokens
// back: the take and the put are each one compare-and-swap, and a tick that finds the bucket
// full drops its token, so idle time never builds credit beyond the size.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/error.h"
#include "common/mutex.h"
#include "common/token_bucket.h"

namespace skelvar {

class RateLimiter;
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    int64_t size);

class RateLimiter {
 public:
  // Use NewRateLimiter, which checks the arguments and starts the refill.
  RateLimiter(std::chrono::nanoseconds interval, int64_t size);
  ~RateLimiter();  // stops the refill
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token if there is one; never waits.
  bool TryTake();
  // Puts one token back unless the bucket is full; never waits. False when the token was
  // dropped. The refill thread calls it once per interval.
  bool Refill();
  // Ends the refill thread; tokens left can still be taken.
  void Stop();

  int64_t Available() const { return tokens.Available(kNow); }

 private:
  friend Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds, int64_t);
  void startRefreshTokens(std::stop_token stop);

  // The bucket's time: one token per unit, and no unit ever passes.
  static constexpr int64_t kNow = 0;

  const std::chrono::nanoseconds limit;
  TokenBucket tokens;
  // Only for the refill thread's timed wait, which Stop cuts short: no data is guarded.
  Mutex mu;
  CondVar wake_{&mu};
  std::jthread ticker_;
};

// A full bucket of `size` tokens, refilled by one token per `interval`. Fails with
// "limit must be greater than zero" when size <= 0 (checked first), then with
// "invalid limit" when interval <= 0.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    int64_t size);

// The error a refused request carries: "rate limited".
const Error& RateLimitedError();

}  // namespace skelvar
