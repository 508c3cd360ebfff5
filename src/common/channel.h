// Channel<T>: the bounded hand-off between threads. Capacity 0 is a rendezvous (Send
// returns once a receiver has taken the value), capacity N holds up to N values.
// Values come out in the order they went in. Close() is idempotent and wakes every
// blocked caller: blocked and later senders fail, receivers drain what is left and then
// get an empty optional.
//
//   Channel<Error> result(0);        // the sender waits until the value is taken
//   Channel<Error> report(1);        // one slot: the sender never waits for the first
//   if (!report.TrySend(err)) ...    // full (or closed): the value is dropped
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace skelvar {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t capacity() const { return capacity_; }

  // Blocks until the value is in the buffer (capacity > 0) or taken by a receiver
  // (capacity 0). False when the channel is or becomes closed first; the value is then
  // not delivered.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) return SendRendezvous(lock, std::move(value));
    space_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(Slot{std::move(value), nullptr});
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Never blocks. True when the value was buffered or, at capacity 0, handed to a receiver
  // that is waiting right now. False when full (no waiting receiver) or closed; the value
  // is then dropped.
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      // Every waiting receiver not yet matched with a value can take this one.
      if (waiting_receivers_ <= items_.size()) return false;
    } else if (items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(Slot{std::move(value), nullptr});
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Blocks until a value is there. Empty once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return TakeLocked(lock);
  }

  // Never blocks. Empty when there is no value at hand (closed or not: see Closed()).
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return TakeLocked(lock);
  }

  // Waits at most `timeout` (finite). Empty on time-out or when closed and drained.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return TakeLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Values of rendezvous senders that nobody took are withdrawn: their Send reports
      // false, so they must not be delivered afterwards.
      std::erase_if(items_, [](const Slot& s) { return s.sender != nullptr; });
    }
    ready_.notify_all();
    space_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // A rendezvous sender waits on its own flag, which the receiver sets when it takes the
  // value.
  struct Sender {
    bool taken = false;
  };
  struct Slot {
    T value;
    Sender* sender;  // null for values whose sender does not wait
  };

  bool SendRendezvous(std::unique_lock<std::mutex>& lock, T value) {
    if (closed_) return false;
    Sender self;
    items_.push_back(Slot{std::move(value), &self});
    ready_.notify_one();
    space_.wait(lock, [&] { return self.taken || closed_; });
    // Close() withdrew the value if nobody had taken it yet.
    return self.taken;
  }

  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    Slot slot = std::move(items_.front());
    items_.pop_front();
    bool rendezvous = slot.sender != nullptr;
    if (rendezvous) slot.sender->taken = true;
    lock.unlock();
    // Rendezvous senders each wait for their own value: wake them all. A buffered sender
    // only needs the one free place.
    if (rendezvous) {
      space_.notify_all();
    } else {
      space_.notify_one();
    }
    return std::optional<T>(std::move(slot.value));
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;  // receivers: a value arrived or closed
  std::condition_variable space_;  // senders: room, value taken, or closed
  std::deque<Slot> items_;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace skelvar
