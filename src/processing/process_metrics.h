// ProcessMetrics: the metric objects of message processing (executions by exit code, time
// running the command, time from publication to the end of processing), handed whole to
// every processor. The consumer collector owns one for the process and reports it on each
// collection; each consume cycle's processors update it from their own threads, which
// prometheus-cpp's metric objects allow (their updates are atomic). A new family is a member
// here, its name and help in process_metrics.cpp, and its update in the processor.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace skelvar::processing {

class ProcessMetrics {
 public:
  ProcessMetrics();
  ProcessMetrics(const ProcessMetrics&) = delete;
  ProcessMetrics& operator=(const ProcessMetrics&) = delete;

  prometheus::Family<prometheus::Counter>& ProcessCounter() { return ProcessCounter_; }
  prometheus::Histogram& ProcessDuration() { return ProcessDuration_; }
  prometheus::Histogram& MessageDuration() { return MessageDuration_; }

  // One counter sample per exit code counted so far (ordered by the code's text), none
  // before the first execution; then the two histograms.
  void CollectSamples(std::vector<prometheus::MetricFamily>& sink) const;

 private:
  // Constant after construction (the objects themselves are updated atomically).
  prometheus::Family<prometheus::Counter> ProcessCounter_;
  prometheus::Histogram ProcessDuration_;
  prometheus::Histogram MessageDuration_;
};

// The upper bounds of both histograms, in seconds (the Go client's defaults).
const std::vector<double>& DefaultBuckets();

}  // namespace skelvar::processing
