// The broker topology of one consume cycle, as the consumer configuration describes it:
// the queue's arguments (queueArgs) and the set-up on an open channel (Setup): QoS, the
// queue, the exchange and the queue's bindings to it. Plain functions; the channel they
// are given may be used from other threads at the same time (amqp/channel.h).
#pragma once

#include "common/error.h"
#include "common/exporter_counters.h"
#include "consumer_config/config.h"
#include "logging/logger.h"
#include "queue/amqp/channel.h"
#include "queue/amqp/field_table.h"

namespace skelvar::queue {

// The queue arguments of the configuration, in their fixed order.
amqp::Table queueArgs(const consumer_config::Config& config);

// Declares the topology on an open channel. A failure is counted in `counters` under the
// step it came from (QoS, declaration, binding) and returned wrapped as that step wraps it.
Error Setup(const consumer_config::Config& config, amqp::Channel& channel, const log::Entry& log,
            ExporterCounters& counters);

}  // namespace skelvar::queue
