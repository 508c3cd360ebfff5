// What the quickstart shows, seen through a browser: broker, exporter and Prometheus set up
// as scripts/quickstart.sh sets them up (scrapes every 2 s, the rules and the dashboard of
// monitoring/, the example worker failing on request), timestamped messages of which some
// fail, then Prometheus' graph page and the dashboard in headless Chromium. The dumped pages
// must hold the drawn series, not just the page around them.
#include <amqp.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>

#include "integration/e2e_support.h"
#include "support/chromium.h"
#include "support/prometheus.h"

namespace skelvar::e2e {
namespace {

using skelvar::testing::PrometheusOptions;
using skelvar::testing::PrometheusServer;
using skelvar::testing::RunChromium;
using skelvar::testing::UrlEncode;

const std::string kSource = SKELVAR_SOURCE_DIR;
const std::string kConsoleLibraries = "/usr/share/doc/prometheus/examples/console_libraries";
const std::string kQueue = "monitoring.quickstart";
// The graph the quickstart prints a link to.
const std::string kExecutionsByExitCode = "sum by (exit_code) (rate(skelvar_process_total[1m]))";

// One broker, exporter and Prometheus for every test of the binary: they cost most of its
// time. `error` says what did not come up.
struct Stack {
  TempDir dir;
  std::unique_ptr<Exporter> exporter;
  std::unique_ptr<PrometheusServer> prometheus;
  std::string error;

  Stack() {
    RabbitMq* broker = Broker();
    if (broker == nullptr) {
      error = "no broker";
      return;
    }
    broker->DeleteQueue(kQueue);
    if (Error e = broker->DeclareQueue(kQueue)) {
      error = "declaring the queue: " + e.text();
      return;
    }
    ExporterOptions options;
    options.url = broker->Uri();
    options.queue = kQueue;
    options.executable = kSource + "/examples/worker.sh";
    options.consumer_conf =
        ConsumerConf(kQueue, "Onfailure = 3\n",
                     "[Prefetch]\nCount = 10\n[Logs]\nInfo = " + dir.path() +
                         "/worker-output.log\nError = " + dir.path() + "/worker-error.log\n");
    options.include_metadata = true;
    options.env["WORKER_EXIT_FROM_BODY"] = "1";
    options.extra_yaml = "exporter_metrics: true\n";
    exporter = std::make_unique<Exporter>(dir, options);
    if (!exporter->ready()) {
      error = "the exporter did not come up:\n" + exporter->Output();
      return;
    }
    PrometheusOptions prometheus_options;
    prometheus_options.target_labels = "{queue: " + kQueue + "}";
    prometheus_options.scrape_interval_seconds = 2;
    prometheus_options.rule_files = {kSource + "/monitoring/rules/skelvar.rules.yml"};
    prometheus_options.console_templates = kSource + "/monitoring/consoles";
    prometheus_options.console_libraries = kConsoleLibraries;
    prometheus = std::make_unique<PrometheusServer>(dir, exporter->port(), prometheus_options);
    if (!prometheus->ready()) {
      error = "Prometheus did not come up:\n" + prometheus->Log();
      return;
    }

    // Two batches of eight successes and four failures (exit codes 1 and 2), stamped with
    // their publication time so that the latency histogram fills. A rate needs the counter
    // to rise between two scrapes, and a series' first sample is no rise: so the second
    // batch goes out once Prometheus has seen every exit code.
    for (int batch = 0; batch < 2; ++batch) {
      std::vector<std::string> bodies;
      for (int i = 1; i <= 12; ++i) {
        int code = i % 6 == 0 ? 2 : i % 6 == 3 ? 1 : 0;
        bodies.push_back("message " + std::to_string(i) + " exit=" + std::to_string(code));
      }
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_TIMESTAMP_FLAG;
      props.timestamp = static_cast<uint64_t>(::time(nullptr));
      if (Error e = broker->PublishAll({"", kQueue}, bodies, &props)) {
        error = "publishing: " + e.text();
        return;
      }
      if (batch == 0 && prometheus->WaitFor("count(skelvar_process_total)", "3") != "3") {
        error = "Prometheus did not see three exit codes:\n" + exporter->Output();
        return;
      }
    }

    // Every series the pages draw, as Prometheus has it. The rates need two scrapes after
    // a series first appears, the recording rules one evaluation more.
    struct Want {
      std::string promql;
      std::string value;
    };
    for (const Want& want : {
             Want{"count(" + kExecutionsByExitCode + " > 0)", "3"},
             Want{"count(instance_exit_code:skelvar_process:rate5m > 0)", "3"},
             Want{"count(instance:skelvar_process_failures:ratio_rate5m > 0)", "1"},
             Want{"count(instance_quantile:skelvar_process_duration_seconds:histogram_quantile5m "
                  ">= 0)",
                  "3"},
             Want{"count(instance_quantile:skelvar_message_duration_seconds:histogram_quantile5m "
                  ">= 0)",
                  "3"},
             Want{"count(rate(skelvar_exporter_cycles_started_total[5m]) > 0)", "1"},
             Want{"count(rate(skelvar_exporter_cycle_failures_total[5m]) >= 0)", "9"},
         }) {
      std::string got = prometheus->WaitFor(want.promql, want.value);
      if (got != want.value) {
        error +=
            want.promql + " is " + (got.empty() ? "empty" : got) + ", not " + want.value + "\n";
      }
    }
    if (!error.empty()) error += exporter->Output();
  }
};

Stack* stack = nullptr;

class MonitoringBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack = new Stack; }
  static void TearDownTestSuite() {
    delete stack;
    stack = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(stack->error.empty()) << stack->error; }

  // The page at `url` as Chromium has built it once its scripts ran (and fetched their
  // data), plus a screenshot of it kept in the build directory as `shot`.png.
  static std::string Render(const std::string& url, const std::string& shot,
                            const std::string& window) {
    std::string dom;
    EXPECT_TRUE(RunChromium(stack->dir, shot + "-dom",
                            {"--virtual-time-budget=10000", "--dump-dom"}, url, &dom))
        << dom;
    std::filesystem::path png = std::filesystem::path(stack->dir.path()) / (shot + ".png");
    std::string out;
    EXPECT_TRUE(RunChromium(stack->dir, shot + "-png",
                            {"--virtual-time-budget=10000", "--screenshot=" + png.string(),
                             "--window-size=" + window, "--hide-scrollbars"},
                            url, &out))
        << out;
    std::string image = ReadFile(png);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << out;
    std::filesystem::copy_file(png,
                               std::filesystem::path(MONITORING_SCREENSHOT_DIR) / png.filename(),
                               std::filesystem::copy_options::overwrite_existing);
    return dom;
  }
};

// Lines Rickshaw drew: SVG paths of at least two points.
int DrawnLines(const std::string& html) {
  static const std::regex kLine(
      R"re(<path class="path" d="M[-0-9.e]+,[-0-9.e]+L[-0-9.e]+,[-0-9.e]+)re");
  return static_cast<int>(
      std::distance(std::sregex_iterator(html.begin(), html.end(), kLine), std::sregex_iterator()));
}

std::string Legend(const std::string& label) {
  return "<span class=\"label\">" + label + "</span>";
}

TEST_F(MonitoringBrowser, GraphPageDrawsALinePerExitCode) {
  std::string dom =
      Render(stack->prometheus->Url("/classic/graph?g0.expr=" + UrlEncode(kExecutionsByExitCode) +
                                    "&g0.tab=0&g0.range_input=10m"),
             "prometheus-graph", "1280,900");
  for (const char* code : {"0", "1", "2"}) {
    EXPECT_NE(dom.find(Legend(std::string("{exit_code=\"") + code + "\"}")), std::string::npos)
        << "no legend entry for exit code " << code << " in\n"
        << dom;
  }
  EXPECT_EQ(DrawnLines(dom), 3) << dom;
  EXPECT_EQ(dom.find("No datapoints found"), std::string::npos) << dom;
}

TEST_F(MonitoringBrowser, DashboardDrawsEveryGraphAndFillsTheInstanceTable) {
  std::string instance = "127.0.0.1:" + std::to_string(stack->exporter->port());
  std::string dom =
      Render(stack->prometheus->Url("/consoles/skelvar.html"), "skelvar-dashboard", "1280,2500");
  ASSERT_EQ(dom.find("error executing template"), std::string::npos) << dom;

  struct Graph {
    std::string id;
    std::vector<std::string> legends;
  };
  const std::vector<Graph> graphs{
      {"executionsGraph",
       {instance + " exit code 0", instance + " exit code 1", instance + " exit code 2"}},
      {"failedGraph", {instance}},
      {"processDurationGraph", {instance + " p0.5", instance + " p0.95", instance + " p0.99"}},
      {"messageDurationGraph", {instance + " p0.5", instance + " p0.95", instance + " p0.99"}},
      {"cyclesGraph", {instance + " started", instance + " refused"}},
      {"cycleFailuresGraph",
       {instance + " configuration", instance + " connect", instance + " channel",
        instance + " qos", instance + " declare", instance + " bind", instance + " consume",
        instance + " connection_lost", instance + " channel_lost"}},
  };
  for (size_t i = 0; i < graphs.size(); ++i) {
    SCOPED_TRACE(graphs[i].id);
    size_t begin = dom.find("id=\"" + graphs[i].id + "\"");
    ASSERT_NE(begin, std::string::npos) << dom;
    size_t end = i + 1 < graphs.size() ? dom.find("id=\"" + graphs[i + 1].id + "\"") : dom.size();
    std::string section = dom.substr(begin, end - begin);
    EXPECT_EQ(DrawnLines(section), static_cast<int>(graphs[i].legends.size())) << section;
    for (const std::string& legend : graphs[i].legends) {
      EXPECT_NE(section.find(Legend(legend)), std::string::npos) << legend << " in\n" << section;
    }
  }

  // The instance's row: up, and a number with its unit in each of the four value cells
  // (a query without a result shows "-").
  size_t table = dom.find("skelvar-instances");
  ASSERT_NE(table, std::string::npos) << dom;
  std::string rows = dom.substr(table, dom.find("</table>", table) - table);
  EXPECT_NE(rows.find(">" + instance + "</a>"), std::string::npos) << rows;
  EXPECT_NE(rows.find("<td>Yes</td>"), std::string::npos) << rows;
  static const std::regex kCell(R"re(class="prom_query_drilldown"[^>]*>([^<]*)</a>)re");
  static const std::regex kNumber(R"re([0-9][0-9.]*(e[-+][0-9]+)?[kMGTPEZYmunµ]?(/s|%|s))re");
  std::vector<std::string> values;
  for (auto it = std::sregex_iterator(rows.begin(), rows.end(), kCell);
       it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[1]);
  }
  ASSERT_EQ(values.size(), 4u) << rows;
  for (const std::string& value : values) {
    EXPECT_TRUE(std::regex_match(value, kNumber)) << "cell \"" << value << "\" in\n" << rows;
  }
}

// The ?instance= view keeps to that exporter (rendered by Prometheus, no browser needed).
TEST_F(MonitoringBrowser, DashboardFiltersByInstance) {
  std::string instance = "127.0.0.1:" + std::to_string(stack->exporter->port());
  auto mine = skelvar::testing::HttpGet(stack->prometheus->port(),
                                        "/consoles/skelvar.html?instance=" + UrlEncode(instance));
  ASSERT_TRUE(mine.ok()) << mine.error().text();
  EXPECT_EQ(mine->status, 200) << mine->body;
  EXPECT_NE(mine->body.find("<h1>skelvar_exporter " + instance + "</h1>"), std::string::npos)
      << mine->body;
  EXPECT_NE(mine->body.find(">" + instance + "</a>"), std::string::npos) << mine->body;
  auto other = skelvar::testing::HttpGet(
      stack->prometheus->port(), "/consoles/skelvar.html?instance=" + UrlEncode("127.0.0.1:1"));
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_NE(other->body.find("No skelvar_exporter target is scraped"), std::string::npos)
      << other->body;
}

}  // namespace
}  // namespace skelvar::e2e
