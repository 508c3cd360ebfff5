/*
 * Buffers one consumer's deliveries under `mu_`. Push appends and wakes one receiver, and Receive
 * blocks until a message arrives or the stream ends. End keeps what is buffered for draining,
 * while Lose discards it. The first end reason is kept.
 */
#include "queue/amqp/delivery_stream.h"

namespace skelvar::queue::amqp {

std::optional<ReceivedMessage> DeliveryStream::Receive() {
  MutexLock lock(&mu_);
  while (!ended_ && items_.empty()) ready_.Wait();
  // The queue is only empty here once the stream has ended, so buffered messages are always
  // drained before the end shows.
  if (items_.empty()) return std::nullopt;
  ReceivedMessage m = std::move(items_.front());
  items_.pop_front();
  return m;
}

Error DeliveryStream::EndReason() const {
  MutexLock lock(&mu_);
  return reason_;
}

void DeliveryStream::Push(ReceivedMessage message) {
  {
    MutexLock lock(&mu_);
    // Messages pushed after End or Lose are silently discarded.
    if (ended_) return;
    items_.push_back(std::move(message));
  }
  ready_.Signal();
}

void DeliveryStream::End(Error reason) {
  {
    MutexLock lock(&mu_);
    if (ended_) return;
    ended_ = true;
    reason_ = std::move(reason);
  }
  ready_.SignalAll();
}

void DeliveryStream::Lose(Error reason) {
  std::deque<ReceivedMessage> dropped;
  {
    MutexLock lock(&mu_);
    // A stream that ended by cancellation may still hold deliveries: they go too.
    if (!ended_) reason_ = std::move(reason);
    ended_ = true;
    lost_ = true;
    // Swapping moves the buffered messages into `dropped`, which destroys them on return after the
    // lock is released.
    dropped.swap(items_);
  }
  ready_.SignalAll();
}

bool DeliveryStream::Lost() const {
  MutexLock lock(&mu_);
  return lost_;
}

}  // namespace skelvar::queue::amqp
