// The seam between the consumer and the AMQP client: what the consumer asks of an open
// connection (Connection) and of one channel on it (Channel). The rabbitmq-c implementation
// is AmqpConnection (amqp/connection.h); tests wrap these interfaces (for instance to record
// which methods a set-up sends). Both are thread-safe: any thread may call any method, and
// a call that waits for the broker blocks only its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/handoff.h"
#include "queue/amqp/delivery_stream.h"
#include "queue/amqp/errors.h"
#include "queue/amqp/field_table.h"
#include "queue/amqp/message.h"
#include "queue/amqp/waker.h"

namespace skelvar::queue::amqp {

// The broker's answer to queue.declare.
struct QueueInfo {
  std::string name;
  uint32_t messages = 0;
  uint32_t consumers = 0;
};

// A close notice: room for one close error; the client never waits on it. It is closed
// without a value when the close came from this side. `waker` (optional) is notified after
// the notice got its value or was closed, so a waiter on several sources can be woken.
struct CloseListener {
  std::shared_ptr<Handoff<Error>> notices;
  std::shared_ptr<Waker> waker;
};

// An open AMQP connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection (and every channel on it) and waits for the broker's close-ok.
  // A second close fails with the closed-channel error.
  virtual Error Close() = 0;
  virtual bool IsClosed() const = 0;
  // Bounds for the steps before the consumer runs (channel open, set-up, registration, a
  // close on their failure). Past `deadline`, a wait for a broker answer ends: the
  // connection is given up and the call fails with a time-out error. Once `stop` is
  // requested the connection is given up at once and every wait fails with ErrStopping.
  // Without bounds the waits last until the answer or the connection's end.
  virtual void SetStepBounds(std::optional<std::chrono::steady_clock::time_point> deadline,
                             std::stop_token stop) = 0;
  // Ends the connection at once without the closing handshake (the broker sees the socket
  // close and requeues what was not settled) and waits for its thread. For a stop that
  // can wait no longer; Close otherwise.
  virtual void Abandon() = 0;
};

// One AMQP channel. Every operation without its no-wait flag waits for the broker's answer.
class Channel : public Settler {
 public:
  virtual Error Qos(int prefetch_count, int prefetch_size, bool global) = 0;
  virtual Result<QueueInfo> QueueDeclare(const std::string& name, bool durable, bool auto_delete,
                                         bool exclusive, bool no_wait, const Table& args) = 0;
  virtual Error ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                                bool auto_delete, bool internal, bool no_wait,
                                const Table& args) = 0;
  virtual Error QueueBind(const std::string& name, const std::string& key,
                          const std::string& exchange, bool no_wait, const Table& args) = 0;
  virtual Result<std::shared_ptr<DeliveryStream>> Consume(const std::string& queue,
                                                          const std::string& consumer,
                                                          bool auto_ack, bool exclusive,
                                                          bool no_local, bool no_wait,
                                                          const Table& args) = 0;
  virtual Error Cancel(const std::string& consumer, bool no_wait) = 0;
  // Registers a close notice and returns it. A listener registered on a channel that is
  // already closed is closed at once.
  virtual std::shared_ptr<Handoff<Error>> NotifyClose(CloseListener listener) = 0;
};

}  // namespace skelvar::queue::amqp
