// The record behind a Config as the reader filled it, for the tests of the reader: what a
// key stored before the accessors interpret it (a "<empty>" kept as written, a host that
// only shows percent-encoded in AmqpUrl).
#pragma once

#include "consumer_config/config.h"

namespace skelvar::consumer_config {

struct ConfigTestPeer {
  static RabbitMqSection& RabbitMq(Config& c) { return c.RabbitMq; }
  static PrefetchSection& Prefetch(Config& c) { return c.Prefetch; }
  static QueueSettingsSection& QueueSettings(Config& c) { return c.QueueSettings; }
  static ExchangeSection& Exchange(Config& c) { return c.Exchange; }
  static LogsSection& Logs(Config& c) { return c.Logs; }
};

}  // namespace skelvar::consumer_config
