#include "metrics/skelvar.h"
#include "metrics/scrape_cycle.h"

#include <algorithm>
#include <cstdlib>

#include "logging/logger.h"
#include "processing/launcher.h"
#include "metrics/scrape_cycle.h"

namespace skelvar::metrics {

namespace {

constexpr const char* kProcessTotalName = "skelvar_process_total";
constexpr const char* kProcessTotalHelp = "The total number of processes executed.";
constexpr const char* kProcessDurationName = "skelvar_process_duration_seconds";
constexpr const char* kProcessDurationHelp =
    "The time spent by the consumer to process the message.";
constexpr const char* kMessageDurationName = "skelvar_message_duration_seconds";
constexpr const char* kMessageDurationHelp =
    "The time spent from publishing to finished processing the message.";

prometheus::MetricFamily HistogramFamily(const char* name, const char* help,
                                         const prometheus::Histogram& histogram) {
  return prometheus::MetricFamily{name, help, prometheus::MetricType::Histogram,
                                  {histogram.Collect()}};
}

}  // namespace

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                           0.5,   1,    2.5,   5,    10};
  return buckets;
}

Skelvar::Skelvar(std::shared_ptr<const SkelvarConfig> settings)
    : ProcessCounter(kProcessTotalName, kProcessTotalHelp, {}),
      ProcessDuration(DefaultBuckets()),
      MessageDuration(DefaultBuckets()),
      Config(std::move(settings)) {}

void Skelvar::Describe(std::vector<prometheus::MetricFamily>& sink) {
  log::Infof("Get prometheus descriptions");
}

void Skelvar::CollectSamples(std::vector<prometheus::MetricFamily>& sink) const {
  for (auto& family : ProcessCounter.Collect()) {
    if (family.metric.empty()) continue;
    std::sort(family.metric.begin(), family.metric.end(),
              [](const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
                return a.label < b.label;
              });
    sink.push_back(std::move(family));
  }
  sink.push_back(HistogramFamily(kProcessDurationName, kProcessDurationHelp, ProcessDuration));
  sink.push_back(HistogramFamily(kMessageDurationName, kMessageDurationHelp, MessageDuration));
}

void Skelvar::Collect(std::vector<prometheus::MetricFamily>& sink) {
  std::function<void()> after;
  if (cycle_) after = cycle_(*this);
  CollectSamples(sink);
  log::Infof("Collecting metrics");
  if (after) after();
}

std::shared_ptr<Skelvar> NewSkelvarCollector(std::shared_ptr<const SkelvarConfig> settings) {
  return std::make_shared<Skelvar>(std::move(settings));
}

std::shared_ptr<Skelvar> NewSkelvarExporter() {
  auto settings = LoadConfig(SkelvarConfigPath());
  if (!settings.ok()) {
    log::Errorf("Error get config {}\n", settings.error());
    return NewSkelvarCollector(nullptr);
  }
  return NewSkelvarCollector(std::make_shared<const SkelvarConfig>(std::move(*settings)));
}

namespace {

// Set once by register_metrics; never destroyed, since cycle threads may use it until the
// service's stop has joined them.
struct CycleSettings {
  std::shared_ptr<queue::Cycles> cycles;
  std::chrono::nanoseconds stop_timeout = kDefaultStopTimeout;
};
CycleSettings& cycle_settings() {
  static auto* s = new CycleSettings();
  return *s;
}

}  // namespace

std::shared_ptr<queue::Cycles> NewCycles(const SkelvarConfig* settings) {
  int64_t max = settings != nullptr ? settings->Max_cycles : kDefaultMaxCycles;
  if (max < 1) {
    log::Warnf("max_cycles {} is below 1: using {}", max, kDefaultMaxCycles);
    max = kDefaultMaxCycles;
  }
  return std::make_shared<queue::Cycles>(static_cast<int>(std::min<int64_t>(max, 1 << 20)));
}

void register_metrics() {
  std::shared_ptr<Skelvar> collector = NewSkelvarExporter();
  CycleSettings& cs = cycle_settings();
  cs.cycles = NewCycles(collector->Config.get());
  if (collector->Config) cs.stop_timeout = collector->Config->Stop_timeout;
  collector->SetScrapeCycle(NewScrapeCycle(cs.cycles));
  ExporterRegistry()->Register(std::move(collector));
}

void BeginStopConsumeCycles() {
  if (cycle_settings().cycles) cycle_settings().cycles->BeginStop();
}

void StopConsumeCycles() {
  const CycleSettings& cs = cycle_settings();
  if (cs.cycles) cs.cycles->Stop(std::max(cs.stop_timeout, std::chrono::nanoseconds(0)),
                    processing::kKillGrace);
}

}  // namespace skelvar::metrics
