// The scrape cycle: what a collection does besides reporting the samples. It builds the
// scrape's consumer configuration from the consumer configuration file and the collector
// settings, then the command output logs, the command builder, the acknowledgement policy,
// the processor and the consumer, starts the consume cycle in the background and asks it
// to end. The scrape never waits for a message or for the cycle.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "metrics/skelvar.h"
#include "metrics/skelvar_config.h"
#include "queue/config.h"

namespace skelvar::metrics {

// The consumer configuration of one scrape: the file named by `configuration` (the
// built-in defaults when empty) with the collector settings laid over it.
Result<std::shared_ptr<queue::Config>> LoadConfiguration(const SkelvarConfig* settings);

// A non-empty path is read with LoadAndParse; an empty one gives the built-in defaults.
Result<std::shared_ptr<queue::Config>> configuration(const std::string& path);

// The collector's cycle, installed once at start-up with Skelvar::SetScrapeCycle.
ScrapeCycle NewScrapeCycle();

}  // namespace skelvar::metrics
