// Skelvar: the consumer collector, the one member of the exporter collector registry. It
// owns the metric objects every consume cycle's processor updates (ProcessMetrics) and
// reports their current values on each collection. Complete at construction: concurrent
// scrapes may call Collect from their own threads.
#pragma once

#include <prometheus/metric_family.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "processing/process_metrics.h"
#include "shell/skelvar_config.h"

namespace skelvar::metrics {

class Skelvar;

// The rest of a collection beyond the samples: the scrape cycle. It runs before the
// samples are reported (the scrape's consumer configuration is read first, so its failures
// are logged ahead of "Collecting metrics") and returns what runs after them, or an empty
// function when nothing follows.
using ScrapeCycle = std::function<std::function<void()>(const Skelvar& collector)>;

// The scrape cycle of a collector over `settings` (null when they did not load).
using ScrapeCycleFor = std::function<ScrapeCycle(const shell::SkelvarConfig* settings)>;

class Skelvar : public Metric {
 public:
  // `cycle` may be empty: a collection then reports the samples alone.
  Skelvar(std::shared_ptr<const shell::SkelvarConfig> settings, ScrapeCycle cycle);

  // Shared with the scrape cycle, which hands them to the processors it starts.
  const std::shared_ptr<processing::ProcessMetrics>& Metrics() const { return metrics_; }
  // Null when the settings file could not be read at start-up.
  const std::shared_ptr<const shell::SkelvarConfig>& Config() const { return Config_; }

  // Logs "Get prometheus descriptions" and sends nothing: the collector is unchecked.
  void Describe(std::vector<prometheus::MetricFamily>& sink) override;
  // Runs the scrape cycle's first half, writes the samples, logs "Collecting metrics",
  // then runs the cycle's second half. Safe to call from concurrent scrapes.
  void Collect(std::vector<prometheus::MetricFamily>& sink) override;

  // The samples alone (ProcessMetrics::CollectSamples).
  void CollectSamples(std::vector<prometheus::MetricFamily>& sink) const;

 private:
  // Constant after construction.
  const std::shared_ptr<processing::ProcessMetrics> metrics_;
  const std::shared_ptr<const shell::SkelvarConfig> Config_;
  const ScrapeCycle cycle_;
};

// Builds the collector over `settings` (may be null) with `cycle` (may be empty). Registers
// nothing.
std::shared_ptr<Skelvar> NewSkelvarCollector(std::shared_ptr<const shell::SkelvarConfig> settings,
                                             ScrapeCycle cycle = {});

// Decodes the collector settings from `file` (the one at the fixed path, or the file the
// environment variable SKELVAR_COLLECTOR_CONFIG names); on failure logs
// "Error get config %v\n" and goes on without settings. The collector's scrape cycle is
// `cycle_for` of the settings, when given.
std::shared_ptr<Skelvar> NewSkelvarExporter(const shell::SettingsFile& file,
                                            const ScrapeCycleFor& cycle_for = {});

}  // namespace skelvar::metrics
