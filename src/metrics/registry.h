// The exporter's collector registry: a list of `Metric` collectors that acts as one
// Prometheus collector. The composition root makes one at start-up and registers it with
// the Server's Prometheus registry; each gather fans out to every collector in
// registration order.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <vector>

#include "common/mutex.h"

namespace skelvar::metrics {

// A collector in the list. Same shape as a Prometheus collector: metrics go into a sink.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(std::vector<prometheus::MetricFamily>& sink) = 0;
  virtual void Describe(std::vector<prometheus::MetricFamily>& sink) = 0;
};

class Registry : public prometheus::Collectable {
 public:
  void Register(std::shared_ptr<Metric> metric) EXCLUDES(mu);
  // A snapshot: a later Register does not change a list already returned.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const EXCLUDES(mu);
  // prometheus::Collectable: collects every member in order, without holding the lock.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  mutable Mutex mu;
  std::vector<std::shared_ptr<Metric>> metrics GUARDED_BY(mu);
};

}  // namespace skelvar::metrics
