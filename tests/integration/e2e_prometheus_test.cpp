// A real Prometheus server scrapes the exporter every second; its scrapes alone drive the
// consume cycles, and it sees the executions counted by exit code.
#include <amqp.h>

#include <ctime>
#include <regex>

#include "integration/e2e_support.h"

namespace skelvar::e2e {
namespace {

std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class PrometheusServer {
 public:
  PrometheusServer(const TempDir& dir, int target_port) : port_(skelvar::testing::FreePort()) {
    std::string config = dir.Write(
        "prometheus.yml",
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: skelvar\n    static_configs:\n"
        "      - targets: ['127.0.0.1:" + std::to_string(target_port) + "']\n");
    auto started = Process::Start("/usr/bin/prometheus",
                                  {"--config.file=" + config,
                                   "--storage.tsdb.path=" + dir.path() + "/tsdb",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
    if (!started.ok()) {
      error_ = started.error().text();
      return;
    }
    process_ = std::move(*started);
    ready_ = WaitUntil(60s, [&] {
      auto r = skelvar::testing::HttpGet(port_, "/-/ready", 1s);
      return r.ok() && r->status == 200;
    });
  }
  ~PrometheusServer() {
    if (process_ && process_->Running()) {
      process_->Signal(SIGTERM);
      if (!process_->Wait(20s)) process_->Signal(SIGKILL);
      process_->Wait(5s);
    }
  }
  bool ready() const { return ready_; }
  std::string Log() const { return error_ + (process_ ? process_->Stderr() : ""); }

  // The single value of an instant query; "" when the result is empty.
  std::string Query(const std::string& promql) const {
    auto r = skelvar::testing::HttpGet(port_, "/api/v1/query?query=" + UrlEncode(promql));
    if (!r.ok() || r->status != 200) return "error";
    std::smatch m;
    static const std::regex value(R"re("value":\[[0-9.e+]+,"([^"]*)"\])re");
    if (!std::regex_search(r->body, m, value)) return "";
    return m[1];
  }
  std::string WaitFor(const std::string& promql, const std::string& want) const {
    std::string last;
    WaitUntil(60s, [&] { return (last = Query(promql)) == want; });
    return last;
  }

 private:
  int port_;
  std::unique_ptr<Process> process_;
  std::string error_;
  bool ready_ = false;
};

TEST(E2ePrometheus, SeesTheProcessCounterRiseByExitCode) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  RecordedQueue q(*broker);
  ASSERT_FALSE(q.declare_error);
  const std::string& queue = q.queue;
  // Failed messages are rejected, so each runs once.
  q.options.consumer_conf = ConsumerConf(queue, "Onfailure = 3\n");
  Exporter exporter(q.dir, q.options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  PrometheusServer prometheus(q.dir, exporter.port());
  ASSERT_TRUE(prometheus.ready()) << "Prometheus did not become ready:\n" << prometheus.Log();
  EXPECT_EQ(prometheus.WaitFor("up{job=\"skelvar\"}", "1"), "1");
  EXPECT_EQ(prometheus.Query("skelvar_process_total"), "");

  // With a timestamp, so that the time since publication is observed too.
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_TIMESTAMP_FLAG;
  props.timestamp = static_cast<uint64_t>(::time(nullptr));
  ASSERT_FALSE(broker->Publish({"", queue}, "exit=0", 3, &props));
  ASSERT_FALSE(broker->Publish({"", queue}, "exit=7", 2, &props));
  EXPECT_EQ(prometheus.WaitFor("skelvar_process_total{exit_code=\"0\"}", "3"), "3")
      << exporter.Output();
  EXPECT_EQ(prometheus.WaitFor("skelvar_process_total{exit_code=\"7\"}", "2"), "2");
  EXPECT_EQ(prometheus.WaitFor("count(skelvar_process_total)", "2"), "2");
  EXPECT_EQ(prometheus.WaitFor("skelvar_process_duration_seconds_count", "5"), "5");
  EXPECT_EQ(prometheus.WaitFor("skelvar_message_duration_seconds_count", "5"), "5");
  EXPECT_EQ(ReadRecords(q.record).size(), 5u);
  auto left = broker->MessageCount(queue);
  ASSERT_TRUE(left.ok()) << left.error().text();
  EXPECT_EQ(*left, 0u);
}

}  // namespace
}  // namespace skelvar::e2e
