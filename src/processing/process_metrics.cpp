/*
 * Holds the names and help texts of the processing metrics, builds the counter family and both
 * histograms, and turns them into Prometheus families. CollectSamples appends the counter family,
 * with its samples sorted, then the two histograms to the caller's sink.
 */
#include "processing/process_metrics.h"

#include <algorithm>

namespace skelvar::processing {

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
  // Each histogram is a single unlabeled metric, so its family holds exactly one sample.
  return prometheus::MetricFamily{
      name, help, prometheus::MetricType::Histogram, {histogram.Collect()}};
}

}  // namespace

const std::vector<double>& DefaultBuckets() {
  // Eleven ascending upper bounds; prometheus-cpp adds the +Inf bucket, so an observation above 10
  // seconds counts only there.
  static const std::vector<double> kBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                            0.5,   1,    2.5,   5,    10};
  return kBuckets;
}

ProcessMetrics::ProcessMetrics()
    : ProcessCounter_(kProcessTotalName, kProcessTotalHelp, {}),
      ProcessDuration_(DefaultBuckets()),
      MessageDuration_(DefaultBuckets()) {}

void ProcessMetrics::CollectSamples(std::vector<prometheus::MetricFamily>& sink) const {
  for (auto& family : ProcessCounter_.Collect()) {
    // A family with no samples is left out, so nothing appears before the first execution.
    if (family.metric.empty()) continue;
    // Labels compare as text, so exit codes 0, 1, 127 and 2 come out in that order.
    std::sort(family.metric.begin(), family.metric.end(),
              [](const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
                return a.label < b.label;
              });
    sink.push_back(std::move(family));
  }
  sink.push_back(HistogramFamily(kProcessDurationName, kProcessDurationHelp, ProcessDuration_));
  sink.push_back(HistogramFamily(kMessageDurationName, kMessageDurationHelp, MessageDuration_));
}

}  // namespace skelvar::processing
