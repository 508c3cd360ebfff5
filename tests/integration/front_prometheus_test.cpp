// A real Prometheus server scrapes the built exporter every second over loopback.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "integration/front_support.h"
#include "support/prometheus.h"

namespace skelvar::front_testing {
namespace {

using skelvar::testing::PrometheusServer;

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
