// A real Prometheus server scrapes the built exporter every second over loopback.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "integration/front_support.h"

namespace skelvar::front_testing {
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

// A Prometheus server with a 1-second scrape of one target, storage in `dir`.
class PrometheusServer {
 public:
  PrometheusServer(const TempDir& dir, int target_port) : port_(FreePort()) {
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
      log_ = started.error().text();
      return;
    }
    process_ = std::move(*started);
    ready_ = WaitUntil(60s, [&] { return Get(port_, "/-/ready").status == 200; });
  }
  bool ready() const { return ready_; }
  std::string Log() const { return process_ ? process_->Stderr() : log_; }

  // The single value of an instant query, or "" when the result is empty; "error" when
  // the query itself failed.
  std::string Query(const std::string& promql) const {
    auto r = Get(port_, "/api/v1/query?query=" + UrlEncode(promql));
    if (r.status != 200) return "error";
    std::smatch m;
    static const std::regex value(R"re("value":\[[0-9.e+]+,"([^"]*)"\])re");
    if (!std::regex_search(r.body, m, value)) return "";
    return m[1];
  }
  std::string Targets() const { return Get(port_, "/api/v1/targets").body; }

  // Polls `promql` until it yields `want` (60 s at most); the last value seen otherwise.
  std::string WaitFor(const std::string& promql, const std::string& want) const {
    std::string last;
    WaitUntil(60s, [&] { return (last = Query(promql)) == want; });
    return last;
  }

 private:
  int port_;
  std::unique_ptr<Process> process_;
  std::string log_;
  bool ready_ = false;
};

TEST(FrontPrometheus, ScrapesTheExporterAndSeesEmptyHistogramsAndNoCounter) {
  TempDir dir;
  Exporter exporter(dir);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  PrometheusServer prometheus(dir, exporter.port());
  ASSERT_TRUE(prometheus.ready()) << "Prometheus did not become ready:\n" << prometheus.Log();

  EXPECT_EQ(prometheus.WaitFor("up{job=\"skelvar\"}", "1"), "1") << prometheus.Targets();
  EXPECT_EQ(prometheus.WaitFor("skelvar_process_duration_seconds_count", "0"), "0");
  EXPECT_EQ(prometheus.Query("skelvar_process_duration_seconds_sum"), "0");
  EXPECT_EQ(prometheus.Query("skelvar_message_duration_seconds_bucket{le=\"+Inf\"}"), "0");
  EXPECT_EQ(prometheus.Query("count(skelvar_message_duration_seconds_bucket)"), "12");
  // No execution has happened, so the counter has no sample yet.
  EXPECT_EQ(prometheus.Query("skelvar_process_total"), "");
}

TEST(FrontPrometheus, RateLimitedTargetGoesDownAfterTheFirstScrapeWhileHealthStaysUp) {
  TempDir dir;
  Exporter exporter(dir, {"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval",
                          "1h"});
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  PrometheusServer prometheus(dir, exporter.port());
  ASSERT_TRUE(prometheus.ready()) << "Prometheus did not become ready:\n" << prometheus.Log();

  // The one token lets exactly the first scrape through; every later one gets 429.
  EXPECT_EQ(prometheus.WaitFor("max_over_time(up{job=\"skelvar\"}[10m])", "1"), "1")
      << prometheus.Targets();
  EXPECT_EQ(prometheus.WaitFor("up{job=\"skelvar\"}", "0"), "0") << prometheus.Targets();
  EXPECT_NE(prometheus.Targets().find("429"), std::string::npos) << prometheus.Targets();
  EXPECT_EQ(prometheus.Query("min_over_time(up{job=\"skelvar\"}[10m])"), "0");
  EXPECT_EQ(prometheus.Query("sum_over_time(up{job=\"skelvar\"}[10m])"), "1");

  for (int i = 0; i < 3; ++i) {
    auto health = Get(exporter.port(), "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"message\":\"skelvar_exporter is running normally.\"}\n");
  }
  auto scrape = Get(exporter.port(), "/metrics");
  EXPECT_EQ(scrape.status, 429);
  EXPECT_NE(scrape.headers.find("Content-Type: text/html\r\n"), std::string::npos)
      << scrape.headers;
  EXPECT_EQ(scrape.body, "rate limited");
}

}  // namespace
}  // namespace skelvar::front_testing
