/*
 * Holds TokenBucket's slow take, its token count and the limits the constructor derives to keep
 * time sums from overflowing.
 */
#include "common/token_bucket.h"

namespace skelvar {

namespace {

int64_t SlackOf(int64_t interval, int64_t burst) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (burst <= 0) return -1;
  // Burst 3 at interval 10 gives slack 20; a product that would overflow saturates to the maximum.
  return burst - 1 > kMax / interval ? kMax : (burst - 1) * interval;
}

}  // namespace

TokenBucket::TokenBucket(int64_t interval, int64_t burst)
    : interval_(std::max<int64_t>(interval, 1)),
      burst_(std::max<int64_t>(burst, 0)),
      slack_(SlackOf(interval_, burst_)),
      last_start_(kMax - interval_),
      fast_until_(burst_ == 0 ? std::numeric_limits<int64_t>::min()
                              : kMax - slack_ - interval_ + 1) {}

bool TokenBucket::TakeAnyway(int64_t now) {
  int64_t due = due_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t start = std::max(due, now);
    // At interval 10, burst 3 and a fixed now of 0, due goes 10, 20, 30. The fourth take starts at
    // 30, past the slack of 20, and is refused.
    if (start - now > slack_) return false;
    const int64_t next = start > last_start_ ? kMax : start + interval_;
    if (due_.compare_exchange_weak(due, next, std::memory_order_relaxed)) return true;
  }
}

int64_t TokenBucket::Available(int64_t now) const {
  const int64_t due = due_.load(std::memory_order_relaxed);
  if (due <= now) return burst_;
  const int64_t ahead = due - now;
  return std::max<int64_t>(burst_ - (ahead / interval_ + (ahead % interval_ != 0 ? 1 : 0)), 0);
}

}  // namespace skelvar
