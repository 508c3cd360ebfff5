// `TokenBucket`, the one token bucket: `burst` tokens when full, one back per `interval`. It
// keeps no count, only the time by which every token taken so far has come back (the
// theoretical arrival time of the generic cell rate algorithm), so a take is one
// compare-and-swap and idle time never builds credit beyond the burst.
//
// Time is the owner's, in the owner's units, passed to each call: the web configuration's
// limiter gives the steady clock in nanoseconds; the metrics path's limiter gives a time that
// stands still (its tokens come back only from its own ticks, through Put). Every method is
// thread-safe and never waits. Take and Put are defined here because they are every
// request's cost: a call into another file would be a good part of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace skelvar {

class TokenBucket {
 public:
  // `interval` > 0 (smaller is taken as 1); `burst` <= 0 refuses every take.
  TokenBucket(int64_t interval, int64_t burst);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes a token if there is one at `now`.
  bool Take(int64_t now) {
    // Below fast_until_ no sum can saturate, so a take is decided here in one load and one
    // swap: a `due` ahead of now by more than the slack refuses at once (an empty bucket,
    // every refused request's cost), one at or behind now is a full bucket. The difference
    // is taken unsigned, as `due` and `now` may lie far apart on either side of zero.
    if (now < fast_until_) {
      int64_t due = due_.load(std::memory_order_relaxed);
      for (;;) {
        int64_t next = now + interval_;
        if (due > now) {
          if (static_cast<uint64_t>(due) - static_cast<uint64_t>(now) >
              static_cast<uint64_t>(slack_))
            return false;
          next = due + interval_;
        }
        if (due_.compare_exchange_weak(due, next, std::memory_order_relaxed)) return true;
      }
    }
    return TakeAnyway(now);
  }
  // Whether Take would take a token at `now`, without taking it.
  bool CanTake(int64_t now) const {
    return std::max(due_.load(std::memory_order_relaxed), now) - now <= slack_;
  }
  // Gives one token back at `now` unless the bucket is full; false when it was full and the
  // token is dropped.
  bool Put(int64_t now) {
    int64_t due = due_.load(std::memory_order_relaxed);
    for (;;) {
      if (due <= now) return false;  // full
      const int64_t next = due - now > interval_ ? due - interval_ : now;
      if (due_.compare_exchange_weak(due, next, std::memory_order_relaxed)) return true;
    }
  }
  // The tokens there are at `now`.
  int64_t Available(int64_t now) const;

 private:
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

  // Take for every state of the bucket.
  bool TakeAnyway(int64_t now);

  // Constant after construction.
  const int64_t interval_;
  const int64_t burst_;
  // How far ahead of now `due_` may lie for a take to pass: burst - 1 intervals, saturated;
  // below zero when the burst is zero, so that nothing passes.
  const int64_t slack_;
  // The last start of a take whose end does not saturate.
  const int64_t last_start_;
  // Before this time no take can saturate (now + slack + interval fits); none when the
  // burst is zero.
  const int64_t fast_until_;

  // Every token is back at `due_`; a time before any `now` stands for a full bucket.
  std::atomic<int64_t> due_{std::numeric_limits<int64_t>::min()};
};

}  // namespace skelvar
