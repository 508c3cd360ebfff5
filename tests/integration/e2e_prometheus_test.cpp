// A real Prometheus server scrapes the exporter every second; its scrapes alone drive the
// consume cycles, and it sees the executions counted by exit code.
#include <amqp.h>

#include <ctime>
#include <regex>

#include "integration/e2e_support.h"
#include "support/prometheus.h"

namespace skelvar::e2e {
namespace {

using skelvar::testing::PrometheusServer;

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
