// The Server's Prometheus registry (`promReg`): holds collectors and, on every gather, runs
// them all and checks what they sent the way the Go client's registry does, so that a
// faulty collector turns into a gathering error instead of a broken exposition.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace skelvar::metrics {
class Registry;
}

namespace skelvar::exposition {

class Gatherer {
 public:
  // Collectors declare nothing up front (they are unchecked), so registration only refuses
  // a missing collector.
  skelvar::Error Register(std::shared_ptr<prometheus::Collectable> collector) EXCLUDES(mu_);

  // Collects every registered collector and returns the families merged by name, sorted by
  // name, their metrics sorted by label values, empty families dropped. Any metric that
  // breaks a rule makes the whole gather fail with every problem listed, as
  // "N error(s) occurred:\n* ...".
  Result<std::vector<prometheus::MetricFamily>> Gather() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors_ GUARDED_BY(mu_);
};

// Registers the exporter collector registry with `gatherer`. A refusal is a programming
// error: it is printed and the process aborts.
void RegisterPrometheus(Gatherer& gatherer, std::shared_ptr<metrics::Registry> registry);

// Name rules of the exposition formats (the classic, non-UTF-8 ones).
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

// Go's %v of a float64 ('g', shortest): "1", "0.25", "1e+06", "NaN", "+Inf".
std::string FormatFloat(double value);

}  // namespace skelvar::exposition
