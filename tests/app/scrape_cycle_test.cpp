#include "app/scrape_cycle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consumer_config/test_config_builder.h"
#include "metrics/registry.h"
#include "metrics/skelvar.h"
#include "support/log_capture.h"

namespace skelvar::app {
namespace {

constexpr const char* kMissing =
    "configuration file or url or queue or executable must be specified";

class ScrapeCycleTest : public skelvar::testing::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    char tmpl[] = "/tmp/skelvar-scrape-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    LogCapture::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  // Runs a whole collection through the collector with the real scrape cycle.
  std::vector<prometheus::MetricFamily> Collect(
      std::shared_ptr<const shell::SkelvarConfig> settings) {
    auto collector = metrics::NewSkelvarCollector(std::move(settings), NewScrapeCycle(cycles_));
    std::vector<prometheus::MetricFamily> sink;
    collector->Collect(sink);
    return sink;
  }

  std::string dir_;
  std::shared_ptr<queue::Cycles> cycles_ = std::make_shared<queue::Cycles>(4);
};

// A broker address nobody answers on, so that a collection that gets as far as connecting
// fails at once instead of reaching some real broker.
std::string DeadUrl() { return "amqp://guest:guest@127.0.0.1:1/"; }

TEST_F(ScrapeCycleTest, MissingSettingsLogBothLinesAndStillReportTheSamples) {
  struct Case {
    const char* name;
    std::shared_ptr<const shell::SkelvarConfig> settings;
  };
  auto empty = std::make_shared<shell::SkelvarConfig>();
  // Booleans alone do not count as settings.
  auto only_flags = std::make_shared<shell::SkelvarConfig>();
  only_flags->Pipe = true;
  only_flags->Strict_exit_code = true;
  only_flags->No_declare = true;
  only_flags->No_datetime = true;
  only_flags->Include_metadata = true;
  auto blank_url = std::make_shared<shell::SkelvarConfig>();
  blank_url->Url = "  \t ";
  for (const Case& c : {Case{"absent", nullptr}, Case{"all four empty", empty},
                        Case{"only booleans", only_flags}, Case{"url of blanks", blank_url}}) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto loaded = consumer_config::LoadConfiguration(c.settings.get());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text(), kMissing);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("level=error"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find(kMissing), std::string::npos) << lines_[0];

    lines_.clear();
    auto sink = Collect(c.settings);
    EXPECT_EQ(sink.size(), 2u);  // the two histograms; no execution counted yet
    int first = LineWith(kMissing);
    int second = LineWith(std::string("failed to load configuration : ") + kMissing);
    int collecting = LineWith("Collecting metrics");
    ASSERT_NE(first, -1);
    ASSERT_NE(second, -1);
    ASSERT_NE(collecting, -1);
    EXPECT_LT(first, second);
    EXPECT_LT(second, collecting);
    EXPECT_EQ(LineWith("Connecting RabbitMQ"), -1) << "no broker work without a configuration";
  }
}

TEST_F(ScrapeCycleTest, UnreadableOrInvalidConsumerFileFailsWithTheReadersErrorInside) {
  struct Case {
    const char* name;
    std::string path;
  };
  std::vector<Case> cases = {
      {"missing file", dir_ + "/absent.conf"},
      {"directory", dir_},
      {"syntax error", WriteFile("syntax.conf", "[RabbitMq\nQueue = q\n")},
      {"bad value", WriteFile("value.conf", "[Prefetch]\nCount = many\n")},
      {"unknown key", WriteFile("unknown.conf", "[RabbitMq]\nQueueName = q\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = consumer_config::LoadAndParse(c.path);
    ASSERT_FALSE(reader.ok()) << "the fixture must make the reader fail";
    const std::string reader_text = reader.error().text();

    shell::SkelvarConfig settings;
    settings.Configuration = c.path;
    settings.Url = DeadUrl();
    settings.Executable = "/bin/true";
    lines_.clear();
    auto loaded = consumer_config::LoadConfiguration(&settings);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text(), "failed parsing configuration: " + reader_text);
    ASSERT_GE(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("level=error"), std::string::npos);
    // The reader's error may hold quotes or line feeds that the line format escapes; its
    // first line is plain enough to find as it is.
    std::string first_line = reader_text.substr(0, reader_text.find_first_of("\n\""));
    EXPECT_NE(lines_[0].find("failed parsing configuration: " + first_line), std::string::npos)
        << lines_[0];

    lines_.clear();
    auto sink = Collect(std::make_shared<const shell::SkelvarConfig>(settings));
    EXPECT_EQ(sink.size(), 2u);
    int parsing = LineWith("failed parsing configuration: ");
    int loading = LineWith("failed to load configuration : failed parsing configuration: ");
    ASSERT_NE(parsing, -1);
    ASSERT_NE(loading, -1);
    EXPECT_LT(parsing, loading);
    EXPECT_EQ(LineWith("Connecting RabbitMQ"), -1);
  }
}

TEST_F(ScrapeCycleTest, BuilderChoice) {
  struct Case {
    bool pipe, compression, metadata;
  };
  for (const Case& c : std::vector<Case>{{true, true, true},
                                         {true, false, false},
                                         {false, true, false},
                                         {false, false, true},
                                         {false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "pipe=" << c.pipe << " compression=" << c.compression
                                      << " metadata=" << c.metadata);
    shell::SkelvarConfig settings;
    settings.Pipe = c.pipe;
    settings.Include_metadata = c.metadata;
    auto config = consumer_config::TestConfigBuilder()
                      .Set("rabbitmq.compression", c.compression ? "true" : "false")
                      .Build();
    ASSERT_TRUE(config.ok()) << config.error().text();
    std::unique_ptr<processing::Builder> builder = ChooseBuilder(settings, **config);
    ASSERT_NE(builder, nullptr);
    if (c.pipe) {
      EXPECT_NE(dynamic_cast<processing::PipeBuilder*>(builder.get()), nullptr);
      // The pipe builder has nothing to carry either setting; the message goes as it is.
      ASSERT_NE(
          processing::NewBuilder(std::move(builder), "/bin/cat", false, nullptr, nullptr, nullptr),
          nullptr);
    } else {
      auto* argument = dynamic_cast<processing::ArgumentBuilder*>(builder.get());
      ASSERT_NE(argument, nullptr);
      EXPECT_EQ(argument->Compressed(), c.compression);
      EXPECT_EQ(argument->WithMetadata(), c.metadata);
    }
  }
}

TEST_F(ScrapeCycleTest, PolicyChoiceFollowsTheSettingsOverTheFile) {
  std::string strict_file =
      WriteFile("strict.conf", "[RabbitMq]\nStricfailure = true\nOnfailure = 5\n");
  // 2^32 + 3 must not wrap onto the reject action 3.
  std::string wide_file = WriteFile("wide.conf", "[RabbitMq]\nOnfailure = 4294967299\n");
  struct Case {
    std::string file;
    bool strict_setting;
    bool want_strict;
    int64_t want_on_failure;
  };
  for (const Case& c : std::vector<Case>{{strict_file, false, false, 5},
                                         {wide_file, false, false, 4294967299LL},
                                         {strict_file, true, true, 0},
                                         {"", false, false, 0},
                                         {"", true, true, 0}}) {
    SCOPED_TRACE(c.file + (c.strict_setting ? " strict" : " default"));
    shell::SkelvarConfig settings;
    settings.Configuration = c.file;
    settings.Executable = "/bin/true";
    settings.Strict_exit_code = c.strict_setting;
    auto loaded = consumer_config::LoadConfiguration(&settings);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    std::unique_ptr<processing::Acknowledger> policy = ChoosePolicy(**loaded);
    if (c.want_strict) {
      EXPECT_NE(dynamic_cast<processing::Strict*>(policy.get()), nullptr);
    } else {
      auto* fallback = dynamic_cast<processing::Default*>(policy.get());
      ASSERT_NE(fallback, nullptr);
      EXPECT_EQ(fallback->OnFailure(), c.want_on_failure);
    }
  }
}

TEST_F(ScrapeCycleTest, UnreachableBrokerIsLoggedAndTheSamplesStillReturned) {
  auto settings = std::make_shared<shell::SkelvarConfig>();
  settings->Url = DeadUrl();
  settings->Executable = "/bin/true";
  settings->Queue_name = "q";
  auto sink = Collect(settings);
  EXPECT_EQ(sink.size(), 2u);
  int collecting = LineWith("Collecting metrics");
  int failed = LineWith("failed to create consumer config: ");
  ASSERT_NE(collecting, -1);
  ASSERT_NE(failed, -1);
  EXPECT_LT(collecting, failed);
  EXPECT_NE(lines_[failed].find("level=error"), std::string::npos);
}

TEST_F(ScrapeCycleTest, UnopenableOutputLogsAreLoggedAndTheCycleGoesOn) {
  std::string file = WriteFile("logs.conf", "[Logs]\nInfo = " + dir_ + "/no/such/dir/info.log\n");
  auto settings = std::make_shared<shell::SkelvarConfig>();
  settings->Configuration = file;
  settings->Url = DeadUrl();
  settings->Executable = "/bin/true";
  Collect(settings);
  int logs = LineWith("failed to load log configuration : ");
  int connect = LineWith("failed to create consumer config: ");
  ASSERT_NE(logs, -1);
  ASSERT_NE(connect, -1) << "the cycle must go on to the broker without output logs";
  EXPECT_LT(logs, connect);
}

TEST_F(ScrapeCycleTest, RegisterMetricsAddsOneCollectorToTheProcessRegistry) {
  metrics::Registry registry;
  ConsumerCollector consumer =
      register_metrics(shell::ReadSettingsFile("/nonexistent/skelvar.yaml"), registry,
                       std::make_shared<ExporterCounters>(), "0.0.0");
  auto members = registry.GetMetrics();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<metrics::Skelvar>(members[0]), nullptr);
  // Gathering through the registry reaches the collector and its scrape cycle, which
  // finds no settings before the samples are reported.
  auto families = registry.Collect();
  EXPECT_EQ(families.size(), 2u);
  int missing = LineWith("configuration file or url or queue or executable must be specified");
  ASSERT_NE(missing, -1) << ::testing::PrintToString(lines_);
  EXPECT_LT(missing, LineWith("Collecting metrics"));
}

// The value of `name`'s sample with the label value `value` (any label), or of its only one.
double SampleOf(const std::vector<prometheus::MetricFamily>& families, const std::string& name,
                const std::string& value = "") {
  for (const auto& f : families) {
    if (f.name != name) continue;
    for (const auto& m : f.metric) {
      if (!value.empty() && (m.label.empty() || m.label[0].value != value)) continue;
      return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
  }
  ADD_FAILURE() << name << " " << value << " not reported";
  return -1;
}

TEST_F(ScrapeCycleTest, TheExportersOwnMetricsFollowTheKeyAndCountTheStepThatFailed) {
  struct Case {
    std::string yaml;
    size_t collectors;
    std::string failed_step;  // empty: the exporter's own metrics are off
  };
  const std::string broker = "url: " + DeadUrl() + "\nqueue_name: q\nexecutable: /bin/true\n";
  for (const Case& c : {Case{broker, 1, ""}, Case{broker + "exporter_metrics: false\n", 1, ""},
                        Case{broker + "exporter_metrics: true\n", 2, "connect"},
                        Case{"exporter_metrics: true\n", 2, "configuration"}}) {
    SCOPED_TRACE(c.yaml);
    metrics::Registry registry;
    ConsumerCollector consumer =
        register_metrics(shell::ReadSettingsFile(WriteFile("s.yaml", c.yaml)), registry,
                         std::make_shared<ExporterCounters>(), "9.8.7");
    EXPECT_EQ(registry.GetMetrics().size(), c.collectors);
    auto families = registry.Collect();
    if (c.failed_step.empty()) {
      EXPECT_EQ(families.size(), 2u);
      continue;
    }
    EXPECT_EQ(SampleOf(families, "skelvar_exporter_build_info", "9.8.7"), 1);
    for (const char* step : kCycleStepNames) {
      EXPECT_EQ(SampleOf(families, "skelvar_exporter_cycle_failures_total", step),
                step == c.failed_step ? 1 : 0)
          << step;
    }
    // A configuration that cannot be read starts no cycle; a failed connect started one,
    // which has ended.
    EXPECT_EQ(SampleOf(families, "skelvar_exporter_cycles_started_total"),
              c.failed_step == "connect" ? 1 : 0);
    EXPECT_EQ(SampleOf(families, "skelvar_exporter_cycles_running"), 0);
    EXPECT_GT(SampleOf(families, "process_open_fds"), 0);
    consumer.Stop();
  }
}

}  // namespace
}  // namespace skelvar::app
