#include "common/rate_limiter.h"

#include "common/deadline.h"

namespace skelvar {

const Error& RateLimitedError() {
  static const Error err = Error::New("rate limited");
  return err;
}

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, int64_t size)
    : limit(interval), tokens(1, size) {}

RateLimiter::~RateLimiter() { Stop(); }

bool RateLimiter::TryTake() { return tokens.Take(kNow); }

bool RateLimiter::Refill() { return tokens.Put(kNow); }

void RateLimiter::Stop() {
  if (!ticker_.joinable()) return;
  ticker_.request_stop();
  ticker_.join();
}

// Ticks at fixed points start + k * limit, like a periodic timer: a tick that comes late
// still fires once, and the ticks it overran are dropped rather than delivered in a burst.
void RateLimiter::startRefreshTokens(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto next = DeadlineAfter(limit);
  MutexLock lock(&mu);
  while (!stop.stop_requested()) {
    // Only the deadline or the stop ends the wait; nothing signals `wake`.
    while (wake_.WaitUntil(stop, next)) {
    }
    if (stop.stop_requested()) break;
    Refill();
    auto now = Clock::now();
    next = SaturatingAdd(next, limit);
    if (next <= now) next = SaturatingAdd(next, ((now - next) / limit + 1) * limit);
  }
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    int64_t size) {
  if (size <= 0) return Error::New("limit must be greater than zero");
  if (interval <= std::chrono::nanoseconds::zero()) return Error::New("invalid limit");
  auto limiter = std::make_shared<RateLimiter>(interval, size);
  limiter->ticker_ = std::jthread(
      [raw = limiter.get()](std::stop_token stop) { raw->startRefreshTokens(std::move(stop)); });
  return limiter;
}

}  // namespace skelvar
