#include "app/scrape_cycle.h"

#include <algorithm>
#include <utility>

#include "exposition/scrape_deadline.h"
#include "logging/logger.h"
#include "metrics/exporter_self.h"
#include "processing/acknowledger.h"
#include "processing/builder.h"
#include "processing/launcher.h"
#include "processing/output_log.h"
#include "processing/processor.h"
#include "queue/consumer.h"

namespace skelvar::app {

std::unique_ptr<processing::Builder> ChooseBuilder(const shell::SkelvarConfig& settings,
                                                   const consumer_config::Config& config) {
  if (settings.Pipe) return std::make_unique<processing::PipeBuilder>();
  return std::make_unique<processing::ArgumentBuilder>(config.Compression(),
                                                       settings.Include_metadata);
}

std::unique_ptr<processing::Acknowledger> ChoosePolicy(const consumer_config::Config& config) {
  if (config.Stricfailure()) return std::make_unique<processing::Strict>();
  return std::make_unique<processing::Default>(config.Onfailure());
}

namespace {

// Steps 4 to 11 of a collection, run after the samples were reported. `counts` are the
// collector's, which the cycle's processor shares.
void StartConsumeCycle(std::shared_ptr<processing::ProcessMetrics> counts, queue::Cycles& cycles,
                       const shell::SkelvarConfig& settings,
                       std::shared_ptr<consumer_config::Config> config) {
  // Before anything is opened: a scrape that may not start a cycle touches nothing.
  queue::Cycles::Refusal why;
  queue::Cycles::Slot slot = cycles.Reserve(&why);
  if (!slot) {
    if (why == queue::Cycles::Refusal::kFull) {
      log::Warnf(
          "{} consume cycles are running, as many as max_cycles allows: this scrape "
          "starts no consume cycle",
          cycles.max_cycles());
    } else {
      log::Infof("The exporter is stopping: this scrape starts no consume cycle");
    }
    return;
  }

  std::shared_ptr<processing::Logger> output_logger;
  std::shared_ptr<processing::Writer> info_writer;
  std::shared_ptr<processing::Writer> errorWriter;
  auto logs = processing::NewLogFromConfig(*config);
  if (!logs.ok()) {
    log::Errorf("failed to load log configuration : {}", logs.error());
  } else {
    output_logger = logs->logger;
    info_writer = logs->info;
    errorWriter = logs->error;
  }

  std::unique_ptr<processing::Builder> builder =
      processing::NewBuilder(ChooseBuilder(settings, *config), settings.Executable, false,
                             output_logger, info_writer, errorWriter);

  std::unique_ptr<processing::Acknowledger> policy = ChoosePolicy(*config);

  // Each run is bounded by execution_timeout; a stop that has waited stop_timeout for the
  // running executions ends them.
  auto processor = std::make_shared<processing::ProcessorImpl>(
      std::move(builder), std::move(policy), std::move(counts), settings.Execution_timeout,
      cycles.AbortToken(), cycles.counters());

  // The broker steps end at the scrape's deadline, and when the service's stop has given
  // the HTTP server its grace (Cycles::Stop).
  auto consumer = queue::NewConsumerFromConfig(*config, processor, log::Entry({}),
                                               exposition::ScrapeDeadline::Current(),
                                               cycles.StepsToken(), cycles.counters());
  if (!consumer.ok()) {
    log::Errorf("failed to create consumer config: {}", consumer.error());
    return;
  }

  // The cycle owns what it needs from here on: the configuration and the output logs live
  // as long as its output callback, and are released when the cycle ends.
  queue::OutputLog output;
  if (output_logger) {
    output = [output_logger, config](const std::string& line) { output_logger->LogInfo(line); };
  }
  std::shared_ptr<queue::Consumer> started = std::move(consumer).value();
  cycles.Start(std::move(slot), started, std::move(output));
  // Ask the cycle to end: once the broker has confirmed the registration it cancels the
  // consumer, settles what it received and closes its connection. Closing the connection
  // here instead would throw away the acknowledgements of messages already running.
  started->RequestStop();
}

}  // namespace

metrics::ScrapeCycle NewScrapeCycle(std::shared_ptr<queue::Cycles> cycles) {
  return [cycles](const metrics::Skelvar& collector) -> std::function<void()> {
    auto config = consumer_config::LoadConfiguration(collector.Config().get());
    if (!config.ok()) {
      log::Errorf("failed to load configuration : {}", config.error());
      cycles->counters()->Failed(ExporterCounters::Step::kConfiguration);
      return {};
    }
    std::shared_ptr<processing::ProcessMetrics> counts = collector.Metrics();
    std::shared_ptr<const shell::SkelvarConfig> settings = collector.Config();
    return [counts, cycles, settings, config = std::move(config).value()]() mutable {
      StartConsumeCycle(counts, *cycles, *settings, std::move(config));
    };
  };
}

std::shared_ptr<queue::Cycles> NewCycles(const shell::SkelvarConfig* settings,
                                         std::shared_ptr<ExporterCounters> counters) {
  int64_t max = settings != nullptr ? settings->Max_cycles : shell::kDefaultMaxCycles;
  if (max < 1) {
    log::Warnf("max_cycles {} is below 1: using {}", max, shell::kDefaultMaxCycles);
    max = shell::kDefaultMaxCycles;
  }
  return std::make_shared<queue::Cycles>(static_cast<int>(std::min<int64_t>(max, 1 << 20)),
                                         std::move(counters));
}

ConsumerCollector register_metrics(const shell::SettingsFile& file, metrics::Registry& registry,
                                   std::shared_ptr<ExporterCounters> counters,
                                   const std::string& version) {
  // The cycles come from the settings the collector decodes, and its scrape cycle from them.
  std::shared_ptr<queue::Cycles> cycles;
  std::shared_ptr<metrics::Skelvar> collector =
      metrics::NewSkelvarExporter(file, [&](const shell::SkelvarConfig* settings) {
        cycles = NewCycles(settings, counters);
        return NewScrapeCycle(cycles);
      });
  const shell::SkelvarConfig* settings = collector->Config().get();
  ConsumerCollector consumer(collector, std::move(cycles),
                             settings ? settings->Stop_timeout : shell::kDefaultStopTimeout);
  registry.Register(std::move(collector));
  if (settings && settings->Exporter_metrics) {
    registry.Register(std::make_shared<metrics::ExporterSelf>(std::move(counters), version));
  }
  return consumer;
}

ConsumerCollector::ConsumerCollector(std::shared_ptr<metrics::Skelvar> collector,
                                     std::shared_ptr<queue::Cycles> cycles,
                                     std::chrono::nanoseconds stop_timeout)
    : collector_(std::move(collector)), cycles_(std::move(cycles)), stop_timeout_(stop_timeout) {}

void ConsumerCollector::BeginStop() { cycles_->BeginStop(); }

void ConsumerCollector::Stop() {
  cycles_->Stop(std::max(stop_timeout_, std::chrono::nanoseconds(0)), processing::kKillGrace);
}

}  // namespace skelvar::app
