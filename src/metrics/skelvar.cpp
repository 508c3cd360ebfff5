/*
 * Builds the consumer collector and runs one collection in this order: the scrape cycle's first
 * half, the samples from the shared ProcessMetrics, the log line, then whatever the cycle
 * returned.
 */
#include "metrics/skelvar.h"

#include "logging/logger.h"

namespace skelvar::metrics {

Skelvar::Skelvar(std::shared_ptr<const shell::SkelvarConfig> settings, ScrapeCycle cycle)
    : metrics_(std::make_shared<processing::ProcessMetrics>()),
      Config_(std::move(settings)),
      cycle_(std::move(cycle)) {}

void Skelvar::Describe(std::vector<prometheus::MetricFamily>& sink) {
  log::Infof("Get prometheus descriptions");
}

void Skelvar::CollectSamples(std::vector<prometheus::MetricFamily>& sink) const {
  metrics_->CollectSamples(sink);
}

void Skelvar::Collect(std::vector<prometheus::MetricFamily>& sink) {
  std::function<void()> after;
  // With no cycle_, `after` stays empty and only samples are reported. The cycle is given this
  // collector so that it can reach Metrics() and Config().
  if (cycle_) after = cycle_(*this);
  CollectSamples(sink);
  log::Infof("Collecting metrics");
  // Runs after the samples are already in the sink, so nothing it does changes this scrape's
  // output.
  if (after) after();
}

std::shared_ptr<Skelvar> NewSkelvarCollector(std::shared_ptr<const shell::SkelvarConfig> settings,
                                             ScrapeCycle cycle) {
  return std::make_shared<Skelvar>(std::move(settings), std::move(cycle));
}

std::shared_ptr<Skelvar> NewSkelvarExporter(const shell::SettingsFile& file,
                                            const ScrapeCycleFor& cycle_for) {
  std::shared_ptr<const shell::SkelvarConfig> settings;
  // If loading fails, `settings` stays null. The collector is still built, and cycle_for is still
  // called, receiving a null pointer.
  if (auto loaded = shell::LoadSkelvarConfig(file); loaded.ok()) {
    settings = std::make_shared<const shell::SkelvarConfig>(std::move(*loaded));
  } else {
    log::Errorf("Error get config {}\n", loaded.error());
  }
  ScrapeCycle cycle = cycle_for ? cycle_for(settings.get()) : ScrapeCycle();
  return NewSkelvarCollector(std::move(settings), std::move(cycle));
}

}  // namespace skelvar::metrics
