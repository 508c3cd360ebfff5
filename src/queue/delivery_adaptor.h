// DeliveryAdaptor: Delivery over one message as the AMQP client received it. It owns its
// copy of the message; settling goes to the channel the message arrived on. One thread at
// a time, as any Delivery.
#pragma once

#include <amqp.h>

#include "common/exporter_counters.h"
#include "queue/amqp/message.h"
#include "queue/delivery.h"

namespace skelvar::queue {

class DeliveryAdaptor : public Delivery {
 public:
  // A settlement that does not reach the broker is counted in `counters` (may be null).
  explicit DeliveryAdaptor(amqp::ReceivedMessage message, ExporterCounters* counters = nullptr)
      : message_(std::move(message)), counters_(counters) {}

  Error Ack() override;
  std::string_view Body() const override { return message_.body; }
  queue::Info Info() const override;
  Error Nack(bool requeue) override;
  queue::Properties Properties() const override;
  Error Reject(bool requeue) override;

 private:
  Error Counted(Error settled);

  amqp::ReceivedMessage message_;
  ExporterCounters* counters_;
};

// rabbitmq-c's field values in the service's representation (see FieldValue for how
// kinds without an alternative of their own are widened).
FieldValue ConvertFieldValue(const amqp_field_value_t& value);
FieldTable ConvertTable(const amqp_table_t& table);
queue::Properties ConvertProperties(const amqp_basic_properties_t& props);

}  // namespace skelvar::queue
