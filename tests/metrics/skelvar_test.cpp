/*
 * Tests the skelvar collector built by NewSkelvarCollector and NewSkelvarExporter: which families
 * it reports (an exit-code counter and two duration histograms) and in what order, the log lines
 * that scrapes and descriptions write, and a scrape-cycle hook that runs before and after the
 * samples. They also cover how settings are read from the file named by SKELVAR_COLLECTOR_CONFIG,
 * and that no count is lost under concurrent writers and scrapers. The LogCapture fixture gathers
 * log lines into lines_; LineWith gives the index of a matching line, or -1, so indexes can also
 * be compared to check order.
 */
#include "metrics/skelvar.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "support/log_capture.h"

namespace skelvar::metrics {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// Clears SKELVAR_COLLECTOR_CONFIG after each test, so a path set by one settings test cannot reach
// the next.
class SkelvarTest : public skelvar::testing::LogCapture {
 protected:
  void TearDown() override {
    LogCapture::TearDown();
    unsetenv("SKELVAR_COLLECTOR_CONFIG");
  }
};

// Checks that the family is one unlabelled histogram with no samples and a zero sum. Its eleven
// default bounds run from 0.005 to 10, followed by a twelfth +Inf bucket, and every cumulative
// count is zero.
void ExpectEmptyHistogram(const MetricFamily& family, const std::string& name,
                          const std::string& help) {
  EXPECT_EQ(family.name, name);
  EXPECT_EQ(family.help, help);
  EXPECT_EQ(family.type, MetricType::Histogram);
  ASSERT_EQ(family.metric.size(), 1u);
  const auto& h = family.metric[0].histogram;
  EXPECT_TRUE(family.metric[0].label.empty());
  EXPECT_EQ(h.sample_count, 0u);
  EXPECT_EQ(h.sample_sum, 0.0);
  const std::vector<double> bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  ASSERT_EQ(h.bucket.size(), bounds.size() + 1);
  for (size_t i = 0; i < bounds.size(); ++i) {
    EXPECT_EQ(h.bucket[i].upper_bound, bounds[i]) << i;
    EXPECT_EQ(h.bucket[i].cumulative_count, 0u) << i;
  }
  EXPECT_TRUE(std::isinf(h.bucket.back().upper_bound));
  EXPECT_EQ(h.bucket.back().cumulative_count, 0u);
}

// With no Increment yet, the counter family is absent altogether; only the process-duration and
// message-duration histograms appear, in that order, and the scrape logs "Collecting metrics".
TEST_F(SkelvarTest, BeforeAnyExecutionOnlyTheTwoEmptyHistogramsAreReported) {
  auto collector = NewSkelvarCollector(nullptr);
  std::vector<MetricFamily> sink;
  collector->Collect(sink);
  ASSERT_EQ(sink.size(), 2u);
  ExpectEmptyHistogram(sink[0], "skelvar_process_duration_seconds",
                       "The time spent by the consumer to process the message.");
  ExpectEmptyHistogram(sink[1], "skelvar_message_duration_seconds",
                       "The time spent from publishing to finished processing the message.");
  EXPECT_NE(LineWith("level=info msg=\"Collecting metrics\""), -1);
}

TEST_F(SkelvarTest, CounterReportsOneSamplePerExitCodeOrderedByCodeThenHistograms) {
  struct Case {
    std::vector<int> codes;
    std::vector<std::pair<std::string, double>> want;  // exit_code, value, in order
  };
  // Worked row: codes {3, 10, -1, 0, 3} count as -1:1, 0:1, 10:1 and 3:2. "10" sorts before "3"
  // because the character '1' is less than '3'.
  const Case cases[] = {
      {{0, 0, 3}, {{"0", 2}, {"3", 1}}},
      // Ordered as the text of the code, as the Go client orders label values.
      {{3, 10, -1, 0, 3}, {{"-1", 1}, {"0", 1}, {"10", 1}, {"3", 2}}},
  };
  for (const auto& c : cases) {
    auto collector = NewSkelvarCollector(nullptr);
    for (int code : c.codes)
      collector->Metrics()->ProcessCounter().Add({{"exit_code", std::to_string(code)}}).Increment();
    // 0.3 s lies above the 0.25 bound (bucket index 5) and within 0.5 (index 6), so the cumulative
    // count steps from 0 to 1 between those two buckets.
    collector->Metrics()->ProcessDuration().Observe(0.3);
    std::vector<MetricFamily> sink;
    collector->Collect(sink);
    ASSERT_EQ(sink.size(), 3u);
    // Once a counter sample exists, the counter family comes first and pushes the two histograms
    // to indexes 1 and 2.
    const auto& counter = sink[0];
    EXPECT_EQ(counter.name, "skelvar_process_total");
    EXPECT_EQ(counter.help, "The total number of processes executed.");
    EXPECT_EQ(counter.type, MetricType::Counter);
    ASSERT_EQ(counter.metric.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      ASSERT_EQ(counter.metric[i].label.size(), 1u);
      EXPECT_EQ(counter.metric[i].label[0].name, "exit_code");
      EXPECT_EQ(counter.metric[i].label[0].value, c.want[i].first) << i;
      EXPECT_EQ(counter.metric[i].counter.value, c.want[i].second) << i;
    }
    EXPECT_EQ(sink[1].name, "skelvar_process_duration_seconds");
    EXPECT_EQ(sink[1].metric[0].histogram.sample_count, 1u);
    EXPECT_DOUBLE_EQ(sink[1].metric[0].histogram.sample_sum, 0.3);
    EXPECT_EQ(sink[1].metric[0].histogram.bucket[5].cumulative_count, 0u);  // le 0.25
    EXPECT_EQ(sink[1].metric[0].histogram.bucket[6].cumulative_count, 1u);  // le 0.5
    EXPECT_EQ(sink[2].name, "skelvar_message_duration_seconds");
    EXPECT_EQ(sink[2].metric[0].histogram.sample_count, 0u);
  }
}

// Describe only writes its log line; it adds no families, even though Collect would add two.
TEST_F(SkelvarTest, DescribeLogsAndSendsNothing) {
  auto collector = NewSkelvarCollector(nullptr);
  std::vector<MetricFamily> sink;
  collector->Describe(sink);
  EXPECT_TRUE(sink.empty());
  EXPECT_NE(LineWith("level=info msg=\"Get prometheus descriptions\""), -1);
}

// The cycle receives the collector itself and runs before any sample is added. The function it
// returns runs after both histograms are in the sink. samples_seen_before starts at 99, so a cycle
// that never ran cannot pass for an empty sink.
TEST_F(SkelvarTest, ScrapeCycleRunsAroundTheSamples) {
  std::vector<MetricFamily> sink;
  size_t samples_seen_before = 99, samples_seen_after = 0;
  const Skelvar* seen = nullptr;
  auto collector = NewSkelvarCollector(nullptr, [&](const Skelvar& c) -> std::function<void()> {
    seen = &c;
    samples_seen_before = sink.size();
    log::Errorf("first half");
    return [&] {
      samples_seen_after = sink.size();
      log::Infof("second half");
    };
  });
  collector->Collect(sink);
  EXPECT_EQ(seen, collector.get());
  EXPECT_EQ(samples_seen_before, 0u);
  EXPECT_EQ(samples_seen_after, 2u);
  int first = LineWith("first half"), collecting = LineWith("Collecting metrics"),
      second = LineWith("second half");
  ASSERT_NE(first, -1);
  EXPECT_LT(first, collecting);
  EXPECT_LT(collecting, second);

  // A cycle that has nothing to do after the samples.
  auto nothing_after =
      NewSkelvarCollector(nullptr, [](const Skelvar&) { return std::function<void()>(); });
  sink.clear();
  nothing_after->Collect(sink);
  EXPECT_EQ(sink.size(), 2u);
}

// A ScrapeCycleFor that counts its calls and keeps the settings it was given.
const shell::SkelvarConfig kNotCalled{};
// The returned function holds references to calls and settings, so both must outlive it. It always
// yields a default ScrapeCycle.
ScrapeCycleFor RecordSettings(int& calls, const shell::SkelvarConfig*& settings) {
  return [&calls, &settings](const shell::SkelvarConfig* given) {
    ++calls;
    settings = given;
    return ScrapeCycle();
  };
}

// The path lies under a directory that does not exist, so the read fails and is logged.
// NewSkelvarExporter still returns a collector, with a null Config, and still calls the cycle
// factory once, passing nullptr.
TEST_F(SkelvarTest, MissingSettingsFileIsLoggedAndTheCollectorIsStillBuilt) {
  auto missing = std::filesystem::temp_directory_path() / "skelvar-test-no-such-dir/x.yaml";
  setenv("SKELVAR_COLLECTOR_CONFIG", missing.c_str(), 1);
  int cycles_made = 0;
  const shell::SkelvarConfig* cycle_settings = &kNotCalled;
  auto collector = NewSkelvarExporter(shell::ReadSettingsFile(shell::SkelvarConfigPath()),
                                      RecordSettings(cycles_made, cycle_settings));
  ASSERT_NE(collector, nullptr);
  EXPECT_EQ(collector->Config(), nullptr);
  EXPECT_EQ(cycles_made, 1);
  EXPECT_EQ(cycle_settings, nullptr);
  int line = LineWith("level=error msg=\"Error get config ");
  ASSERT_NE(line, -1) << ::testing::PrintToString(lines_);
  // The read error names the file, and the message keeps its trailing line break.
  EXPECT_NE(lines_[line].find(missing.string()), std::string::npos) << lines_[line];
  // The pattern is a backslash, an n and a quote: the logged message is quoted with its trailing
  // newline escaped just before the closing quote.
  EXPECT_NE(lines_[line].find("\\n\""), std::string::npos) << lines_[line];
  std::vector<MetricFamily> sink;
  collector->Collect(sink);
  EXPECT_EQ(sink.size(), 2u);
}

TEST_F(SkelvarTest, SettingsComeFromTheFileTheVariableNames) {
  // The process id in the directory name keeps test processes that run at the same time from
  // sharing one file.
  auto dir =
      std::filesystem::temp_directory_path() / ("skelvar-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "collector.yaml";
  std::ofstream(path) << "url: amqp://127.0.0.1:5672/\nexecutable: /bin/true\npipe: true\n"
                         "queue_name: jobs\nport: 9100\n";
  setenv("SKELVAR_COLLECTOR_CONFIG", path.c_str(), 1);
  int cycles_made = 0;
  const shell::SkelvarConfig* cycle_settings = &kNotCalled;
  auto collector = NewSkelvarExporter(shell::ReadSettingsFile(shell::SkelvarConfigPath()),
                                      RecordSettings(cycles_made, cycle_settings));
  // The file is deleted right after the build, so every setting checked below must already have
  // been read into Config by NewSkelvarExporter.
  std::filesystem::remove_all(dir);
  ASSERT_NE(collector->Config(), nullptr);
  // The scrape cycle is made from the very settings the collector keeps.
  EXPECT_EQ(cycles_made, 1);
  // Pointer equality shows that the cycle got the collector's own settings object rather than a
  // copy.
  EXPECT_EQ(cycle_settings, collector->Config().get());
  EXPECT_EQ(collector->Config()->Url, "amqp://127.0.0.1:5672/");
  EXPECT_EQ(collector->Config()->Executable, "/bin/true");
  EXPECT_TRUE(collector->Config()->Pipe);
  EXPECT_EQ(collector->Config()->Queue_name, "jobs");
  EXPECT_EQ(LineWith("Error get config"), -1);
}

// Four writers each make 2000 counter increments, spread over exit codes 0, 1 and 2, and 2000
// message-duration observations. Meanwhile two scrapers collect 200 times each, and the totals
// must still come to 8000.
TEST_F(SkelvarTest, ConcurrentScrapesAndExecutionsLoseNoCount) {
  // Output is discarded because each of the 400 scrapes writes a "Collecting metrics" line.
  log::SetOutputForTesting([](std::string_view) {});
  auto collector = NewSkelvarCollector(nullptr);
  constexpr int kWriters = 4, kPerWriter = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        collector->Metrics()
            ->ProcessCounter()
            .Add({{"exit_code", std::to_string(i % 3)}})
            .Increment();
        collector->Metrics()->MessageDuration().Observe(0.001 * w);
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::vector<MetricFamily> sink;
        collector->Collect(sink);
        ASSERT_GE(sink.size(), 2u);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<MetricFamily> sink;
  collector->CollectSamples(sink);
  ASSERT_EQ(sink.size(), 3u);
  double total = 0;
  // The per-writer split is 667, 667 and 666 over codes 0, 1 and 2; summed over all series and
  // four writers, that gives 8000.
  for (const auto& m : sink[0].metric) total += m.counter.value;
  EXPECT_EQ(total, kWriters * kPerWriter);
  EXPECT_EQ(sink[2].metric[0].histogram.sample_count, uint64_t{kWriters * kPerWriter});
}

}  // namespace
}  // namespace skelvar::metrics
