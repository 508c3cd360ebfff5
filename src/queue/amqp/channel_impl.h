// Internal to the AMQP client: the rabbitmq-c Channel (AmqpChannel), a user-facing handle
// that keeps its connection's IO thread, and the Settler of the messages received on it
// (ChannelSettler), which holds the connection only weakly. Both thread-safe.
#pragma once

#include <memory>

#include "queue/amqp/core.h"

namespace skelvar::queue::amqp {

// Settles the deliveries of one channel by queuing the ack, nack or reject frame on the IO thread
// without waiting for it. It holds the core and channel state weakly, so it stays callable after
// both are gone and then reports each settlement as lost.
class ChannelSettler : public Settler {
 public:
  ChannelSettler(std::weak_ptr<Core> core, std::weak_ptr<ChannelState> ch)
      : core_(std::move(core)), ch_(std::move(ch)) {}

  Error Ack(uint64_t tag, bool multiple) override;
  Error Nack(uint64_t tag, bool multiple, bool requeue) override;
  Error Reject(uint64_t tag, bool requeue) override;

 private:
  // The shared path of the three settlements. send writes the frame, given the rabbitmq-c
  // connection and the channel id.
  template <typename F>
  Error Post(uint64_t tag, F send);

  std::weak_ptr<Core> core_;
  std::weak_ptr<ChannelState> ch_;
};

// The handle users hold. Its shared IoThread keeps the connection's thread alive, and every method
// goes through Core::Call or Submit on that thread's core.
class AmqpChannel : public Channel {
 public:
  AmqpChannel(std::shared_ptr<IoThread> io, std::shared_ptr<ChannelState> ch)
      : io_(std::move(io)), ch_(std::move(ch)) {}

  Error Qos(int prefetch_count, int prefetch_size, bool global) override;
  Result<QueueInfo> QueueDeclare(const std::string& name, bool durable, bool auto_delete,
                                 bool exclusive, bool no_wait, const Table& args) override;
  Error ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                        bool auto_delete, bool internal, bool no_wait, const Table& args) override;
  Error QueueBind(const std::string& name, const std::string& key, const std::string& exchange,
                  bool no_wait, const Table& args) override;
  Result<std::shared_ptr<DeliveryStream>> Consume(const std::string& queue,
                                                  const std::string& consumer, bool auto_ack,
                                                  bool exclusive, bool no_local, bool no_wait,
                                                  const Table& args) override;
  Error Cancel(const std::string& consumer, bool no_wait) override;
  std::shared_ptr<Handoff<Error>> NotifyClose(CloseListener listener) override;

  Error Ack(uint64_t tag, bool multiple) override;
  Error Nack(uint64_t tag, bool multiple, bool requeue) override;
  Error Reject(uint64_t tag, bool requeue) override;

 private:
  // The IoThread owns the core, so this reference stays valid for as long as the handle lives.
  Core& core() const { return io_->core(); }

  const std::shared_ptr<IoThread> io_;
  const std::shared_ptr<ChannelState> ch_;
};

}  // namespace skelvar::queue::amqp
