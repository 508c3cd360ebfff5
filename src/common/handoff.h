// Handoff<T>: the bounded hand-off between threads. Capacity 0 is a rendezvous (Send
// returns once a receiver has taken the value), capacity N holds up to N values.
// Values come out in the order they went in. Close() is idempotent and wakes every
// blocked caller: blocked and later senders fail, receivers drain what is left and then
// get an empty optional. Thread-safe.
//
//   Handoff<Error> result(0);        // the sender waits until the value is taken
//   Handoff<Error> report(1);        // one slot: the sender never waits for the first
//   if (!report.TrySend(err)) ...    // full (or closed): the value is dropped
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "common/mutex.h"

namespace skelvar {

template <typename T>
class Handoff {
 public:
  explicit Handoff(size_t capacity) : capacity_(capacity) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Blocks until the value is in the buffer (capacity > 0) or taken by a receiver
  // (capacity 0). False when the hand-off is or becomes closed first; the value is then
  // not delivered.
  bool Send(T value) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (capacity_ == 0) return SendRendezvous(std::move(value));
    while (!closed_ && items_.size() >= capacity_) space_.Wait();
    if (closed_) return false;
    items_.push_back(Slot{std::move(value), nullptr});
    ready_.Signal();
    return true;
  }

  // Never blocks. True when the value was buffered or, at capacity 0, handed to a receiver
  // that is waiting right now. False when full (no waiting receiver) or closed; the value
  // is then dropped.
  bool TrySend(T value) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      // Every waiting receiver not yet matched with a value can take this one.
      if (waiting_receivers_ <= items_.size()) return false;
    } else if (items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(Slot{std::move(value), nullptr});
    ready_.Signal();
    return true;
  }

  // Blocks until a value is there. Empty once the hand-off is closed and drained.
  std::optional<T> Receive() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    ++waiting_receivers_;
    while (!closed_ && items_.empty()) ready_.Wait();
    --waiting_receivers_;
    return TakeLocked();
  }

  // Never blocks. Empty when there is no value at hand (closed or not: see Closed()).
  std::optional<T> TryReceive() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return TakeLocked();
  }

  // Waits at most `timeout` (finite). Empty on time-out or when closed and drained.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mu_) {
    const auto deadline = DeadlineAfter(timeout);
    MutexLock lock(&mu_);
    ++waiting_receivers_;
    while (!closed_ && items_.empty()) {
      if (!ready_.WaitUntil(deadline)) break;
    }
    --waiting_receivers_;
    return TakeLocked();
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    // Values of rendezvous senders that nobody took are withdrawn: their Send reports
    // false, so they must not be delivered afterwards.
    std::erase_if(items_, [](const Slot& s) { return s.sender != nullptr; });
    ready_.SignalAll();
    space_.SignalAll();
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return closed_;
  }

 private:
  // A rendezvous sender waits on its own flag, which the receiver sets when it takes the
  // value (under mu_).
  struct Sender {
    bool taken = false;
  };
  struct Slot {
    T value;
    Sender* sender;  // null for values whose sender does not wait
  };

  bool SendRendezvous(T value) REQUIRES(mu_) {
    if (closed_) return false;
    Sender self;
    items_.push_back(Slot{std::move(value), &self});
    ready_.Signal();
    while (!self.taken && !closed_) space_.Wait();
    // Close() withdrew the value if nobody had taken it yet.
    return self.taken;
  }

  std::optional<T> TakeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    Slot slot = std::move(items_.front());
    items_.pop_front();
    bool rendezvous = slot.sender != nullptr;
    if (rendezvous) slot.sender->taken = true;
    // Rendezvous senders each wait for their own value: wake them all. A buffered sender
    // only needs the one free place.
    if (rendezvous) {
      space_.SignalAll();
    } else {
      space_.Signal();
    }
    return std::optional<T>(std::move(slot.value));
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar ready_{&mu_};  // receivers: a value arrived or closed
  CondVar space_{&mu_};  // senders: room, value taken, or closed
  std::deque<Slot> items_ GUARDED_BY(mu_);
  size_t waiting_receivers_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace skelvar
