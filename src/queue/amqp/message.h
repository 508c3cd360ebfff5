// One message as the broker delivered it (ReceivedMessage), its basic properties in memory
// of their own (MessageProperties), and what settles it on its channel (Settler). A message
// is a value: one thread at a time; a Settler may be called from any thread.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace skelvar::queue::amqp {

// Settles deliveries on the channel they arrived on.
class Settler {
 public:
  virtual ~Settler() = default;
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

// The basic.deliver fields, the properties, the body and the channel to settle it on
// (absent for a message made by hand).
struct ReceivedMessage {
  std::shared_ptr<Settler> settler;
  std::string consumer_tag;
  uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  MessageProperties properties;
  std::string body;
};

}  // namespace skelvar::queue::amqp
