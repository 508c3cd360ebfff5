/*
 * Tests the exporter's own metrics in two parts. AppendCounterFamilies turns an ExporterCounters
 * into Prometheus families, checked for name, type, order and help text, for label values that are
 * present at zero before any event, and for each event moving only its own series. ProcessReader
 * reads the running process, checked against descriptors the test opens, CPU time it burns and a
 * second directory count. AppendProcessFamilies renders those readings under the client library's
 * process metric names and help texts. Find and ByLabel pull one family, and its per-label counter
 * values, out of a sink.
 */
#include "metrics/exporter_self.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace skelvar::metrics {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// Returns the first family with that name in the sink, or nullptr when none matches.
const MetricFamily* Find(const std::vector<MetricFamily>& sink, const std::string& name) {
  for (const auto& f : sink) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// label value -> counter value of a labelled counter family.
std::map<std::string, double> ByLabel(const MetricFamily& family) {
  // Keyed by the single label's value; if two metrics share a value, the later one overwrites the
  // earlier.
  std::map<std::string, double> out;
  for (const auto& m : family.metric) {
    // A metric without exactly one label is reported as a failure and then left out of the map.
    EXPECT_EQ(m.label.size(), 1u) << family.name;
    if (m.label.size() == 1) out[m.label[0].value] = m.counter.value;
  }
  return out;
}

TEST(ExporterSelfTest, EveryFamilyAndLabelValueIsThereAtZeroAndMovesWithItsCounter) {
  ExporterCounters c;
  std::vector<MetricFamily> fresh;
  // The version string ends up as the only label of the build_info gauge, whose value is 1.
  AppendCounterFamilies(c, "1.2.3", fresh);
  // The loop below compares by index, so the families must be appended in exactly this order.
  const std::vector<std::pair<std::string, MetricType>> expected{
      {"skelvar_exporter_build_info", MetricType::Gauge},
      {"skelvar_exporter_cycles_running", MetricType::Gauge},
      {"skelvar_exporter_cycles_started_total", MetricType::Counter},
      {"skelvar_exporter_cycles_refused_total", MetricType::Counter},
      {"skelvar_exporter_cycle_failures_total", MetricType::Counter},
      {"skelvar_exporter_last_cycle_success_timestamp_seconds", MetricType::Gauge},
      {"skelvar_exporter_executions_running", MetricType::Gauge},
      {"skelvar_exporter_executions_aborted_total", MetricType::Counter},
      {"skelvar_exporter_settle_failures_total", MetricType::Counter},
      {"skelvar_exporter_child_guard_restarts_total", MetricType::Counter}};
  ASSERT_EQ(fresh.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fresh[i].name, expected[i].first);
    EXPECT_EQ(fresh[i].type, expected[i].second) << fresh[i].name;
    EXPECT_FALSE(fresh[i].help.empty()) << fresh[i].name;
  }
  const MetricFamily& build = fresh[0];
  ASSERT_EQ(build.metric.size(), 1u);
  EXPECT_EQ(build.metric[0].gauge.value, 1);
  ASSERT_EQ(build.metric[0].label.size(), 1u);
  EXPECT_EQ(build.metric[0].label[0].name, "version");
  EXPECT_EQ(build.metric[0].label[0].value, "1.2.3");

  // Comparing whole maps also catches a label value that is missing or extra, not just a wrong
  // count.
  const std::map<std::string, double> zero_steps{
      {"configuration", 0}, {"connect", 0},         {"channel", 0},
      {"qos", 0},           {"declare", 0},         {"bind", 0},
      {"consume", 0},       {"connection_lost", 0}, {"channel_lost", 0}};
  EXPECT_EQ(ByLabel(*Find(fresh, "skelvar_exporter_cycle_failures_total")), zero_steps);
  const std::map<std::string, double> zero_reasons{{"timeout", 0}, {"stop", 0}};
  EXPECT_EQ(ByLabel(*Find(fresh, "skelvar_exporter_executions_aborted_total")), zero_reasons);
  EXPECT_EQ(
      Find(fresh, "skelvar_exporter_last_cycle_success_timestamp_seconds")->metric[0].gauge.value,
      0);

  // Each event moves its own series only.
  c.Failed(ExporterCounters::Step::kBind);
  // Two failures with different steps: each raises only its own label, so bind and connection_lost
  // end at 1 and every other step stays 0.
  c.Failed(ExporterCounters::Step::kConnectionLost);
  c.Aborted(ExporterCounters::Abort::kStop);
  c.CycleRefused();
  c.ExecutionStarted();
  c.ExecutionStarted();
  // CycleRegistered sets the last-success timestamp to about now, but cycles_started_total stays 0
  // after it.
  c.CycleRegistered();
  std::vector<MetricFamily> after;
  AppendCounterFamilies(c, "1.2.3", after);
  auto steps = zero_steps;
  steps["bind"] = 1;
  steps["connection_lost"] = 1;
  EXPECT_EQ(ByLabel(*Find(after, "skelvar_exporter_cycle_failures_total")), steps);
  auto reasons = zero_reasons;
  reasons["stop"] = 1;
  EXPECT_EQ(ByLabel(*Find(after, "skelvar_exporter_executions_aborted_total")), reasons);
  EXPECT_EQ(Find(after, "skelvar_exporter_cycles_refused_total")->metric[0].counter.value, 1);
  EXPECT_EQ(Find(after, "skelvar_exporter_cycles_started_total")->metric[0].counter.value, 0);
  // Two ExecutionStarted calls with no matching end leave the running gauge at 2.
  EXPECT_EQ(Find(after, "skelvar_exporter_executions_running")->metric[0].gauge.value, 2);
  double when =
      Find(after, "skelvar_exporter_last_cycle_success_timestamp_seconds")->metric[0].gauge.value;
  // Allows 5 seconds between the registration and this clock reading.
  EXPECT_NEAR(when, static_cast<double>(std::time(nullptr)), 5);
}

TEST(ExporterSelfTest, TheRunningProcessIsReadAndRenderedWithTheClientLibrariesNames) {
  ProcessReader reader;
  auto stats = reader.Read();
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  // Descriptors opened now are counted by the next read, also more of them than one
  // directory read returns.
  double before = stats->open_fds;
  for (int extra : {1, 600}) {
    std::vector<int> fds;
    // The duplicates are closed before any assertion, so a failed check leaves no descriptors open
    // for the later reads.
    for (int i = 0; i < extra; ++i) fds.push_back(dup(0));
    auto again = reader.Read();
    for (int fd : fds) close(fd);
    ASSERT_TRUE(again.ok());
    // dup returns -1 on failure, so a negative minimum means fewer descriptors were opened than
    // counted.
    ASSERT_GE(*std::min_element(fds.begin(), fds.end()), 0) << extra;
    EXPECT_EQ(again->open_fds, before + extra);
  }
  // The descriptors stay open from one read to the next, and each read is of now: CPU time
  // spent since the first shows, and the count agrees with a reading of the directory.
  timespec start{}, now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  // Burns at least 50 ms of process CPU time; the check below asks only for 30 ms more, leaving 20
  // ms of slack.
  do {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) <
           50'000'000L);
  auto later = reader.Read();
  ASSERT_TRUE(later.ok());
  EXPECT_GE(later->cpu_seconds, stats->cpu_seconds + 0.03);
  // Taken with the same descriptors open as the read just before it, so both counts must agree
  // exactly.
  auto by_reading = CountOpenFdsByReading();
  ASSERT_TRUE(by_reading.ok());
  EXPECT_EQ(later->open_fds, *by_reading);
  EXPECT_GT(stats->max_fds, before);
  EXPECT_GT(stats->resident_bytes, 0);
  EXPECT_GE(stats->virtual_bytes, stats->resident_bytes);
  // The process must have started within ten minutes of now.
  EXPECT_NEAR(stats->start_time_seconds, static_cast<double>(std::time(nullptr)), 600);

  std::vector<MetricFamily> sink;
  AppendProcessFamilies(*stats, sink);
  const std::vector<std::tuple<std::string, MetricType, std::string>> expected{
      {"process_cpu_seconds_total", MetricType::Counter,
       "Total user and system CPU time spent in seconds."},
      {"process_open_fds", MetricType::Gauge, "Number of open file descriptors."},
      {"process_max_fds", MetricType::Gauge, "Maximum number of open file descriptors."},
      {"process_virtual_memory_bytes", MetricType::Gauge, "Virtual memory size in bytes."},
      {"process_resident_memory_bytes", MetricType::Gauge, "Resident memory size in bytes."},
      {"process_start_time_seconds", MetricType::Gauge,
       "Start time of the process since unix epoch in seconds."}};
  ASSERT_EQ(sink.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sink[i].name, std::get<0>(expected[i]));
    EXPECT_EQ(sink[i].type, std::get<1>(expected[i]));
    EXPECT_EQ(sink[i].help, std::get<2>(expected[i]));
  }
  // Index 2 is process_max_fds in the expected order, so the rendered value must equal the one
  // read.
  EXPECT_EQ(sink[2].metric[0].gauge.value, stats->max_fds);
}

}  // namespace
}  // namespace skelvar::metrics
