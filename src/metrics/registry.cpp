/*
 * Keeps registered collectors under a mutex. Collect copies the list under the lock, then lets
 * each collector append to one shared sink, in registration order.
 */
#include "metrics/registry.h"

namespace skelvar::metrics {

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
  // The copy is iterated without the lock, so a slow collector never blocks Register.
  for (const auto& m : GetMetrics()) m->Collect(sink);
  return sink;
}

}  // namespace skelvar::metrics
