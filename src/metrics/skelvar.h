// Skelvar: the consumer collector, the one member of the exporter collector registry. It
// owns the three metric objects every consume cycle's processor updates (executions by
// exit code, time running the command, time from publication to the end of processing)
// and reports their current values on each collection.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "shell/skelvar_config.h"
#include "queue/cycles.h"

namespace skelvar::metrics {

class Skelvar;

// The rest of a collection beyond the samples: the scrape cycle. It runs before the
// samples are reported (the scrape's consumer configuration is read first, so its failures
// are logged ahead of "Collecting metrics") and returns what runs after them, or an empty
// function when nothing follows.
using ScrapeCycle = std::function<std::function<void()>(const Skelvar& collector)>;

// The three metric objects: the collector reports them, every consume cycle's processor
// updates them (prometheus-cpp's metric objects update atomically).
struct ProcessMetrics {
  ProcessMetrics();

  prometheus::Family<prometheus::Counter> ProcessCounter;
  prometheus::Histogram ProcessDuration;
  prometheus::Histogram MessageDuration;
};

class Skelvar : public Metric {
 public:
  explicit Skelvar(std::shared_ptr<const shell::SkelvarConfig> settings);

  // Shared with the scrape cycle, which hands them to the processors it starts.
  const std::shared_ptr<ProcessMetrics> Metrics;
  // Absent when the settings file could not be read at start-up. Never written afterwards.
  std::shared_ptr<const shell::SkelvarConfig> Config;

  // Logs "Get prometheus descriptions" and sends nothing: the collector is unchecked.
  void Describe(std::vector<prometheus::MetricFamily>& sink) override;
  // Runs the scrape cycle's first half, writes the samples, logs "Collecting metrics",
  // then runs the cycle's second half. Safe to call from concurrent scrapes.
  void Collect(std::vector<prometheus::MetricFamily>& sink) override;

  // The samples alone: one counter sample per exit code counted so far (ordered by the
  // code's text), none before the first execution; then the two histograms.
  void CollectSamples(std::vector<prometheus::MetricFamily>& sink) const;

  // Set once during start-up, before the collector can be scraped.
  void SetScrapeCycle(ScrapeCycle cycle) { cycle_ = std::move(cycle); }

 private:
  ScrapeCycle cycle_;
};

// The upper bounds of both histograms, in seconds (the Go client's defaults).
const std::vector<double>& DefaultBuckets();

// Builds the collector over `settings` (may be null). Registers nothing.
std::shared_ptr<Skelvar> NewSkelvarCollector(std::shared_ptr<const shell::SkelvarConfig> settings);

// Decodes the collector settings from `file` (the one at the fixed path, or the file the
// environment variable SKELVAR_COLLECTOR_CONFIG names); on failure logs
// "Error get config %v\n" and goes on without settings.
std::shared_ptr<Skelvar> NewSkelvarExporter(const shell::SettingsFile& file);

}  // namespace skelvar::metrics
