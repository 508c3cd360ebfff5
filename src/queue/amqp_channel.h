// The seam between the consumer and the AMQP client: what the consumer asks of an open
// connection and of one channel on it, and what a received message looks like before the
// delivery adaptor wraps it. The rabbitmq-c implementation is in amqp_client.h; tests wrap
// these interfaces (for instance to record which methods a set-up sends).
#pragma once

#include <amqp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/error.h"

namespace skelvar::queue {

// An argument table as the consumer sends it (queue arguments): ordered entries whose
// values are 32-bit signed integers ('I') or long strings ('S').
struct TableEntry {
  std::string key;
  std::variant<int32_t, std::string> value;
  bool operator==(const TableEntry&) const = default;
};
using Table = std::vector<TableEntry>;

// The broker's answer to queue.declare.
struct QueueInfo {
  std::string name;
  uint32_t messages = 0;
  uint32_t consumers = 0;
};

// Settles deliveries on the channel they arrived on.
class Acknowledger {
 public:
  virtual ~Acknowledger() = default;
  virtual Error Ack(uint64_t delivery_tag, bool multiple) = 0;
  virtual Error Nack(uint64_t delivery_tag, bool multiple, bool requeue) = 0;
  virtual Error Reject(uint64_t delivery_tag, bool requeue) = 0;
};

// The basic properties of a received message in memory of their own, so that a message
// outlives the client's frame buffers.
class MessageProperties {
 public:
  MessageProperties();
  explicit MessageProperties(const amqp_basic_properties_t& source);
  MessageProperties(const MessageProperties& other);
  MessageProperties& operator=(const MessageProperties& other);
  MessageProperties(MessageProperties&& other) noexcept;
  MessageProperties& operator=(MessageProperties&& other) noexcept;
  ~MessageProperties();

  const amqp_basic_properties_t& get() const { return props_; }

 private:
  void CopyFrom(const amqp_basic_properties_t& source);
  amqp_pool_t pool_;
  amqp_basic_properties_t props_;
};

// One message as the broker delivered it: the basic.deliver fields, the properties, the
// body and the channel to settle it on (absent for a message made by hand).
struct ReceivedMessage {
  std::shared_ptr<Acknowledger> acknowledger;
  std::string consumer_tag;
  uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  MessageProperties properties;
  std::string body;
};

// The deliveries of one consumer, in arrival order. The client's reading thread must never
// wait on the consumer, so the stream has no bound of its own: the broker's prefetch
// window bounds how many unsettled messages it can hold.
class DeliveryStream {
 public:
  // Blocks until a message is there. Empty once the stream has ended and is drained.
  std::optional<ReceivedMessage> Receive();
  // The reason the stream ended: no error when the consumer was cancelled or the close
  // came from this side, the broker's close error when it closed the channel or
  // connection. Meaningful once Receive() has returned empty.
  Error EndReason() const;

  // True once the channel or connection the stream came on has gone: nothing received
  // can be settled any more, and the broker has requeued every unsettled message.
  bool Lost() const;

  // Client side.
  void Push(ReceivedMessage message);
  // The consumer was cancelled: what is buffered is still delivered. Idempotent: the
  // first reason stays.
  void End(Error reason);
  // The channel or connection closed: what is buffered is dropped, since the broker has
  // already requeued it and running it again would only duplicate the work.
  void Lose(Error reason);

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<ReceivedMessage> items_;
  bool ended_ = false;
  bool lost_ = false;
  Error reason_;
};

// A close notice: room for one close error; the client never waits on it. It is closed
// without a value when the close came from this side. `on_ready` (optional) runs after the
// notice got its value or was closed, so a waiter on several sources can be woken.
struct CloseListener {
  std::shared_ptr<skelvar::Channel<Error>> notices;
  std::function<void()> on_ready;
};

// An open AMQP connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection (and every channel on it) and waits for the broker's close-ok.
  // A second close fails with the closed-channel error.
  virtual Error Close() = 0;
  virtual bool IsClosed() const = 0;
  // While a deadline is set, every wait for a broker answer (channel open, set-up,
  // registration) ends at it: the connection is then given up and the call fails with a
  // time-out error. No deadline: the waits last until the answer or the connection's end.
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Ends the connection at once without the closing handshake (the broker sees the socket
  // close and requeues what was not settled) and waits for its thread. For a stop that
  // can wait no longer; Close otherwise.
  virtual void Abandon() = 0;
};

// One AMQP channel. Every operation without its no-wait flag waits for the broker's answer.
class Channel : public Acknowledger {
 public:
  virtual Error Qos(int prefetch_count, int prefetch_size, bool global) = 0;
  virtual Result<QueueInfo> QueueDeclare(const std::string& name, bool durable,
                                         bool auto_delete, bool exclusive, bool no_wait,
                                         const Table& args) = 0;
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
  virtual std::shared_ptr<skelvar::Channel<Error>> NotifyClose(CloseListener listener) = 0;
};

// The client's error for an exception from the broker: "Exception (%d) Reason: %q", kind
// kAmqpClosed, code = reply code.
Error AmqpException(int code, const std::string& reason);
// The client's error for an operation on a closed channel or connection.
Error ErrClosed();
// The client's error for settling a message that carries no channel.
Error ErrDeliveryNotInitialized();
// The reply text of an AMQP exception (what "connection closed: %v" shows).
std::string ExceptionReason(const Error& error);

}  // namespace skelvar::queue
