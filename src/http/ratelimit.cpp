/*
 * Builds the rate-limit step: a request passes when the limiter yields a token, otherwise Fail
 * answers it with 429 and the rate-limited error.
 */
#include "http/ratelimit.h"

#include "common/duration.h"
#include "http/plain_reply.h"
#include "logging/logger.h"

namespace skelvar::http {

HandlerFunc Ratelimit(std::shared_ptr<RateLimiter> limiter, std::chrono::nanoseconds interval,
                      int64_t size) {
  log::Infof("ratelimit middleware init");
  log::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
              FormatDuration(interval), size);
  return [limiter = std::move(limiter)](Request& request) {
    // With a null limiter the condition is false, so every request is refused.
    if (limiter && limiter->TryTake()) return;
    request.Fail(kTooManyRequests.status, RateLimitedError());
  };
}

HandlerFunc SetupRatelimit(std::chrono::nanoseconds interval, int64_t size) {
  auto limiter = NewRateLimiter(interval, size);
  if (!limiter.ok()) log::Errorf("ratelimit middleware init error: {}", limiter.error());
  // A failed build still yields a step, with a null limiter.
  return Ratelimit(limiter.ok() ? *limiter : nullptr, interval, size);
}

}  // namespace skelvar::http
