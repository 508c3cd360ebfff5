/*
 * Builds the exporter's own metric families by hand as prometheus ClientMetric values: counter
 * snapshots from the shared ExporterCounters first, then the process figures that ProcessReader
 * takes from /proc. Collect appends the counter families before it reads /proc, so a failed read
 * still leaves them in the sink. Each counter is read with a relaxed atomic load and turned into a
 * double. The helpers fill counter.value or gauge.value from the same type they give the family,
 * so a family's type and its samples' fields match.
 */
#include "metrics/exporter_self.h"

#include "logging/logger.h"

namespace skelvar::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Any type other than Counter is written into the gauge field. The label pairs are moved in, so
// each sample owns its own list.
ClientMetric Sample(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return m;
}

// A family holding a single unlabelled sample whose type matches the family's.
MetricFamily One(const char* name, const char* help, MetricType type, double value) {
  return MetricFamily{name, help, type, {Sample(type, value)}};
}

// One counter sample per label value, in the order of `names`.
template <size_t N>
MetricFamily PerLabel(const char* name, const char* help, const char* label,
                      const std::array<const char*, N>& names,
                      const std::array<std::atomic<uint64_t>, N>& values) {
  // Samples follow `names` index by index, so names[i] always pairs with values[i] and the family
  // lists every label value, even those still at zero.
  MetricFamily family{name, help, MetricType::Counter, {}};
  for (size_t i = 0; i < N; ++i) {
    // Each atomic is loaded on its own, so a scrape that races with updates can show one label's
    // count newer than another's.
    family.metric.push_back(Sample(MetricType::Counter,
                                   static_cast<double>(values[i].load(std::memory_order_relaxed)),
                                   {{label, names[i]}}));
  }
  return family;
}

// Relaxed loads are enough here because each value is reported alone and is ordered against
// nothing else. Counts above 2^53 lose precision once converted to double.
double Load(const std::atomic<uint64_t>& v) {
  return static_cast<double>(v.load(std::memory_order_relaxed));
}
double Load(const std::atomic<int64_t>& v) {
  return static_cast<double>(v.load(std::memory_order_relaxed));
}

}  // namespace

ExporterSelf::ExporterSelf(std::shared_ptr<const ExporterCounters> counters, std::string version)
    : counters_(std::move(counters)), version_(std::move(version)) {}

void AppendCounterFamilies(const ExporterCounters& c, const std::string& version,
                           std::vector<MetricFamily>& sink) {
  constexpr auto kGauge = MetricType::Gauge;
  constexpr auto kCounter = MetricType::Counter;
  // The version is carried as a label and the value is the constant 1, so joins on this series
  // pick up the version.
  sink.push_back(MetricFamily{"skelvar_exporter_build_info",
                              "The version of the running binary; always 1.",
                              kGauge,
                              {Sample(kGauge, 1, {{"version", version}})}});
  sink.push_back(One("skelvar_exporter_cycles_running", "Consume cycles running or being set up.",
                     kGauge, Load(c.cycles_running())));
  sink.push_back(One("skelvar_exporter_cycles_started_total", "Consume cycles started by scrapes.",
                     kCounter, Load(c.cycles_started())));
  sink.push_back(
      One("skelvar_exporter_cycles_refused_total",
          "Scrapes that started no consume cycle because max_cycles cycles were running.", kCounter,
          Load(c.cycles_refused())));
  sink.push_back(PerLabel("skelvar_exporter_cycle_failures_total",
                          "Consume cycles that ended at a failing step.", "step", kCycleStepNames,
                          c.cycle_failures()));
  // The nanosecond count becomes seconds: 1.7e18 ns gives 1.7e9. A count still at zero is reported
  // as 0.
  sink.push_back(
      One("skelvar_exporter_last_cycle_success_timestamp_seconds",
          "Unix time at which a consume cycle last registered its consumer; 0 until one has.",
          kGauge, Load(c.last_cycle_success_ns()) / 1e9));
  sink.push_back(One("skelvar_exporter_executions_running", "Executables running now.", kGauge,
                     Load(c.executions_running())));
  sink.push_back(
      PerLabel("skelvar_exporter_executions_aborted_total",
               "Executions ended by the exporter: past execution_timeout, or by the stop.",
               "reason", kAbortReasonNames, c.executions_aborted()));
  sink.push_back(One("skelvar_exporter_settle_failures_total",
                     "Acknowledgements, rejections and negative acknowledgements that did not "
                     "reach the broker.",
                     kCounter, Load(c.settle_failures())));
  sink.push_back(One("skelvar_exporter_child_guard_restarts_total",
                     "Child guard processes started again after the one before had died.", kCounter,
                     Load(c.child_guard_restarts())));
}

// Takes figures that were already read and does no I/O. Every family is a gauge except CPU time,
// which is a counter.
void AppendProcessFamilies(const ProcessStats& s, std::vector<MetricFamily>& sink) {
  constexpr auto kGauge = MetricType::Gauge;
  sink.push_back(One("process_cpu_seconds_total",
                     "Total user and system CPU time spent in seconds.", MetricType::Counter,
                     s.cpu_seconds));
  sink.push_back(One("process_open_fds", "Number of open file descriptors.", kGauge, s.open_fds));
  sink.push_back(
      One("process_max_fds", "Maximum number of open file descriptors.", kGauge, s.max_fds));
  sink.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.", kGauge,
                     s.virtual_bytes));
  sink.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.", kGauge,
                     s.resident_bytes));
  sink.push_back(One("process_start_time_seconds",
                     "Start time of the process since unix epoch in seconds.", kGauge,
                     s.start_time_seconds));
}

void ExporterSelf::Collect(std::vector<MetricFamily>& sink) {
  sink.reserve(sink.size() + 15);  // the counters' nine families and the process's six
  AppendCounterFamilies(*counters_, version_, sink);
  // /proc is read again on each scrape, so CPU time and open descriptors are current as of this
  // collection.
  auto stats = process_.Read();
  if (!stats.ok()) {
    // As the Go client does: the process series are left out, the rest is served.
    log::Errorf("reading the process metrics: {}", stats.error());
    // The counter families already appended stay in the sink. Only the process series are missing,
    // and the error is logged again on every scrape that fails.
    return;
  }
  AppendProcessFamilies(*stats, sink);
}

}  // namespace skelvar::metrics
