// The scrape cycle: what a collection does besides reporting the samples. It builds the
// scrape's consumer configuration from the consumer configuration file and the collector
// settings, then the command output logs, the command builder, the acknowledgement policy,
// the processor and the consumer, starts the consume cycle in the background and asks it
// to end. The scrape never waits for a message or for the cycle.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/exporter_counters.h"
#include "consumer_config/config.h"
#include "consumer_config/scrape_configuration.h"
#include "metrics/registry.h"
#include "metrics/skelvar.h"
#include "processing/acknowledger.h"
#include "processing/builder.h"
#include "queue/cycles.h"
#include "shell/skelvar_config.h"

namespace skelvar::app {

// The command builder of one cycle, not yet set up with its command and output logs: a
// PipeBuilder when `pipe` is set (compression and metadata do not apply to it), otherwise
// an ArgumentBuilder with the configuration's compression and the settings'
// include_metadata.
std::unique_ptr<processing::Builder> ChooseBuilder(const shell::SkelvarConfig& settings,
                                                   const consumer_config::Config& config);

// The acknowledgement policy of one cycle: Strict when the configuration (after the
// settings were laid over it) asks for strict failure, otherwise Default with its
// `Onfailure`.
std::unique_ptr<processing::Acknowledger> ChoosePolicy(const consumer_config::Config& config);

// The collector's cycle, given to the collector when it is built at start-up. Its
// consume cycles run in `cycles`, which caps them; a scrape's broker steps end at the
// scrape's deadline (scrape_deadline.h) when it has one.
// Its failures and its steps' are counted in the cycles' counters.
metrics::ScrapeCycle NewScrapeCycle(std::shared_ptr<queue::Cycles> cycles);

// The registry of consume cycles for `settings` (may be null): capped at max_cycles, its
// events counted in `counters`.
std::shared_ptr<queue::Cycles> NewCycles(const shell::SkelvarConfig* settings,
                                         std::shared_ptr<ExporterCounters> counters);

// The consumer collector and the consume cycles its scrapes start. The composition root
// keeps it for the whole process, and stops the cycles on the service's stop: BeginStop at
// the stop signal, so that every cycle stops starting executions at once; Stop when the
// HTTP server is down (its grace over), which first ends every broker step a scrape or a
// registration still waits on, then waits for the running executions, bounded by the
// collector's stop_timeout. Both are called from the main thread.
class ConsumerCollector {
 public:
  ConsumerCollector(std::shared_ptr<metrics::Skelvar> collector,
                    std::shared_ptr<queue::Cycles> cycles, std::chrono::nanoseconds stop_timeout);

  const std::shared_ptr<metrics::Skelvar>& collector() const { return collector_; }
  const std::shared_ptr<queue::Cycles>& cycles() const { return cycles_; }

  void BeginStop();
  void Stop();

 private:
  // Constant after construction.
  const std::shared_ptr<metrics::Skelvar> collector_;
  const std::shared_ptr<queue::Cycles> cycles_;
  const std::chrono::nanoseconds stop_timeout_;
};

// Start-up step: builds the collector from the collector settings `file` with
// NewSkelvarExporter, gives it the scrape cycle and its registry of consume cycles, and
// registers it in the exporter collector `registry`; with `exporter_metrics` on, the
// collector of `counters` for the binary's `version` follows it there.
ConsumerCollector register_metrics(const shell::SettingsFile& file, metrics::Registry& registry,
                                   std::shared_ptr<ExporterCounters> counters,
                                   const std::string& version);

}  // namespace skelvar::app
