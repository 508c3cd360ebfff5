#include "metrics/registry.h"

namespace skelvar::metrics {

namespace {
std::shared_ptr<Registry>& Instance() {
  static std::shared_ptr<Registry> instance;
  return instance;
}
}  // namespace

void Registry::Register(std::shared_ptr<Metric> metric) {
  MutexLock lock(&mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  MutexLock lock(&mu);
  return metrics;
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  std::vector<prometheus::MetricFamily> sink;
  for (const auto& m : GetMetrics()) m->Collect(sink);
  return sink;
}

std::shared_ptr<Registry> ExporterRegistry() { return Instance(); }

void CreateExporterRegistry() { Instance() = std::make_shared<Registry>(); }

}  // namespace skelvar::metrics
