#include "http/burst_limiter.h"

#include <algorithm>
#include <limits>

namespace skelvar::http {

BurstLimiter::BurstLimiter(std::chrono::nanoseconds interval, int64_t burst)
    : interval_ns_(std::max<int64_t>(interval.count(), 1)), burst_(std::max<int64_t>(burst, 0)) {}

namespace {
int64_t Ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// How far ahead of now `due` may be: burst - 1 intervals, saturated for huge bursts.
int64_t BurstLimiter::Slack() const {
  return burst_ - 1 > std::numeric_limits<int64_t>::max() / interval_ns_
             ? std::numeric_limits<int64_t>::max()
             : (burst_ - 1) * interval_ns_;
}

bool BurstLimiter::WouldAllow(std::chrono::steady_clock::time_point now) const {
  if (burst_ == 0) return false;
  const int64_t t = Ns(now);
  return std::max(due_ns_.load(std::memory_order_relaxed), t) - t <= Slack();
}

bool BurstLimiter::Allow(std::chrono::steady_clock::time_point now) {
  if (burst_ == 0) return false;
  const int64_t t = Ns(now);
  const int64_t slack = Slack();
  int64_t due = due_ns_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t start = std::max(due, t);
    if (start - t > slack) return false;
    const int64_t next = start > std::numeric_limits<int64_t>::max() - interval_ns_
                             ? std::numeric_limits<int64_t>::max()
                             : start + interval_ns_;
    if (due_ns_.compare_exchange_weak(due, next, std::memory_order_relaxed)) return true;
  }
}

}  // namespace skelvar::http
