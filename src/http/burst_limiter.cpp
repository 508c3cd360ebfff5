/*
 * Adapts the steady clock to TokenBucket, which counts in plain integers: each call turns its time
 * point into nanoseconds and hands it to Take or CanTake.
 */
#include "http/burst_limiter.h"

namespace skelvar::http {

namespace {
int64_t Ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// The interval goes in as its nanosecond count, so refill period and request times share one unit.
BurstLimiter::BurstLimiter(std::chrono::nanoseconds interval, int64_t burst)
    : bucket_(interval.count(), burst) {}

bool BurstLimiter::Allow(std::chrono::steady_clock::time_point now) {
  return bucket_.Take(Ns(now));
}

bool BurstLimiter::WouldAllow(std::chrono::steady_clock::time_point now) const {
  return bucket_.CanTake(Ns(now));
}

}  // namespace skelvar::http
