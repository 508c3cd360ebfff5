// Collectors for tests of the collector registry and of what gathers it: fixed families,
// each call noted in a shared log.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <utility>
#include <vector>

#include "metrics/registry.h"

namespace skelvar::metrics::testing {

inline prometheus::MetricFamily Family(
    std::string name, prometheus::MetricType type,
    std::vector<std::vector<prometheus::ClientMetric::Label>> series, std::string help = "help") {
  prometheus::MetricFamily mf;
  mf.name = std::move(name);
  mf.help = std::move(help);
  mf.type = type;
  double v = 1;
  for (auto& labels : series) {
    prometheus::ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = m.gauge.value = m.untyped.value = v++;
    mf.metric.push_back(std::move(m));
  }
  return mf;
}

// A collector that sends fixed families and notes each call in a shared log.
class FakeMetric : public Metric {
 public:
  FakeMetric(std::string id, std::vector<prometheus::MetricFamily> families,
             std::vector<std::string>* calls = nullptr)
      : id_(std::move(id)), families_(std::move(families)), calls_(calls) {}
  void Collect(std::vector<prometheus::MetricFamily>& sink) override {
    if (calls_) calls_->push_back(id_);
    sink.insert(sink.end(), families_.begin(), families_.end());
  }
  void Describe(std::vector<prometheus::MetricFamily>&) override {}

 private:
  std::string id_;
  std::vector<prometheus::MetricFamily> families_;
  std::vector<std::string>* calls_;
};

}  // namespace skelvar::metrics::testing
