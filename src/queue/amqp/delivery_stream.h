// The deliveries of one consumer, in arrival order. The client's IO thread must never wait
// on the consumer, so the stream has no bound of its own: the broker's prefetch window
// bounds how many unsettled messages it can hold. Thread-safe: the IO thread pushes and
// ends it, the consumer's loop receives.
#pragma once

#include <deque>
#include <optional>

#include "common/error.h"
#include "common/mutex.h"
#include "queue/amqp/message.h"

namespace skelvar::queue::amqp {

class DeliveryStream {
 public:
  // Blocks until a message is there. Empty once the stream has ended and is drained.
  std::optional<ReceivedMessage> Receive() EXCLUDES(mu_);
  // The reason the stream ended: no error when the consumer was cancelled or the close
  // came from this side, the broker's close error when it closed the channel or
  // connection. Meaningful once Receive() has returned empty.
  Error EndReason() const EXCLUDES(mu_);

  // True once the channel or connection the stream came on has gone: nothing received
  // can be settled any more, and the broker has requeued every unsettled message.
  bool Lost() const EXCLUDES(mu_);

  // Client side.
  void Push(ReceivedMessage message) EXCLUDES(mu_);
  // The consumer was cancelled: what is buffered is still delivered. Idempotent: the
  // first reason stays.
  void End(Error reason) EXCLUDES(mu_);
  // The channel or connection closed: what is buffered is dropped, since the broker has
  // already requeued it and running it again would only duplicate the work.
  void Lose(Error reason) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar ready_{&mu_};
  std::deque<ReceivedMessage> items_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  bool lost_ GUARDED_BY(mu_) = false;
  Error reason_ GUARDED_BY(mu_);
};

}  // namespace skelvar::queue::amqp
