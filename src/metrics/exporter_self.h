// ExporterSelf: the collector of the exporter's own metrics (its cycles, the broker steps
// that failed, its executions, its build and the `process_*` series). Registered after the
// consumer collector only when `exporter_metrics` is on, so that the metrics path is
// otherwise exactly what it always was.
#pragma once

#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <vector>

#include "common/exporter_counters.h"
#include "metrics/process_stats.h"
#include "metrics/registry.h"

namespace skelvar::metrics {

class ExporterSelf : public Metric {
 public:
  ExporterSelf(std::shared_ptr<const ExporterCounters> counters, std::string version);

  void Describe(std::vector<prometheus::MetricFamily>& sink) override {}
  // The counters' families, then the process's, read from /proc now.
  void Collect(std::vector<prometheus::MetricFamily>& sink) override;

 private:
  std::shared_ptr<const ExporterCounters> counters_;
  std::string version_;
  ProcessReader process_;
};

// The families of `counters` for a binary of `version`, every label value present.
void AppendCounterFamilies(const ExporterCounters& counters, const std::string& version,
                           std::vector<prometheus::MetricFamily>& sink);
// The `process_*` families of `stats`, with the Go client's names, types and help texts.
void AppendProcessFamilies(const ProcessStats& stats, std::vector<prometheus::MetricFamily>& sink);

}  // namespace skelvar::metrics
