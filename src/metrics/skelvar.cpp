#include "metrics/skelvar.h"

#include <algorithm>
#include <cstdlib>

#include "logging/logger.h"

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

ProcessMetrics::ProcessMetrics()
    : ProcessCounter(kProcessTotalName, kProcessTotalHelp, {}),
      ProcessDuration(DefaultBuckets()),
      MessageDuration(DefaultBuckets()) {}

Skelvar::Skelvar(std::shared_ptr<const shell::SkelvarConfig> settings)
    : Metrics(std::make_shared<ProcessMetrics>()), Config(std::move(settings)) {}

void Skelvar::Describe(std::vector<prometheus::MetricFamily>& sink) {
  log::Infof("Get prometheus descriptions");
}

void Skelvar::CollectSamples(std::vector<prometheus::MetricFamily>& sink) const {
  for (auto& family : Metrics->ProcessCounter.Collect()) {
    if (family.metric.empty()) continue;
    std::sort(family.metric.begin(), family.metric.end(),
              [](const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
                return a.label < b.label;
              });
    sink.push_back(std::move(family));
  }
  sink.push_back(
      HistogramFamily(kProcessDurationName, kProcessDurationHelp, Metrics->ProcessDuration));
  sink.push_back(
      HistogramFamily(kMessageDurationName, kMessageDurationHelp, Metrics->MessageDuration));
}

void Skelvar::Collect(std::vector<prometheus::MetricFamily>& sink) {
  std::function<void()> after;
  if (cycle_) after = cycle_(*this);
  CollectSamples(sink);
  log::Infof("Collecting metrics");
  if (after) after();
}

std::shared_ptr<Skelvar> NewSkelvarCollector(std::shared_ptr<const shell::SkelvarConfig> settings) {
  return std::make_shared<Skelvar>(std::move(settings));
}

std::shared_ptr<Skelvar> NewSkelvarExporter(const shell::SettingsFile& file) {
  auto settings = shell::LoadSkelvarConfig(file);
  if (!settings.ok()) {
    log::Errorf("Error get config {}\n", settings.error());
    return NewSkelvarCollector(nullptr);
  }
  return NewSkelvarCollector(std::make_shared<const shell::SkelvarConfig>(std::move(*settings)));
}

}  // namespace skelvar::metrics
