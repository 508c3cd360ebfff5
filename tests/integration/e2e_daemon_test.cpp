// The exporter as a daemon among other processes: a start with the standard descriptors
// closed.
#include "integration/e2e_support.h"
#include "support/process_table.h"

namespace skelvar::e2e {
namespace {

using skelvar::testing::Alive;
using skelvar::testing::DescriptorTarget;
using skelvar::testing::FindChildGuard;

constexpr const char* kLastLine = "Exit exporter server completed";

std::string LastLine(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  return lines.empty() ? "" : lines.back();
}

// A supervisor that starts the service with standard descriptors closed: /dev/null takes
// their place, so the guard's pipe and the log file get descriptors of their own; the
// messages run, the log is written, and the child guard watches the service.
TEST(E2eDaemon, StartsWithStandardDescriptorsClosed) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  const struct {
    const char* name;
    std::set<int> closed;
  } cases[] = {
      {"standard input closed", {0}},
      {"standard input, output and error closed", {0, 1, 2}},
  };
  constexpr int kMessages = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedQueue q(*broker, QueueName(std::string(".") + std::to_string(&c - cases)));
    ASSERT_FALSE(q.declare_error);
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_FALSE(broker->Publish({"", q.queue}, "id=" + std::to_string(i)));
    }
    q.options.closed_std = c.closed;
    Exporter exporter(q.dir, q.options);
    ASSERT_TRUE(exporter.ready()) << exporter.Output() << ReadFile(exporter.LogPath());
    for (int fd : c.closed) {
      EXPECT_EQ(DescriptorTarget(exporter.pid(), fd), "/dev/null") << "descriptor " << fd;
    }
    auto guard = FindChildGuard(exporter.pid());
    EXPECT_TRUE(guard.ok()) << guard.error().text();

    std::optional<double> ran;
    ScrapeUntil(exporter, 30s, [&] {
      ran = Sample(exporter.Scrape().body, "skelvar_process_total{exit_code=\"0\"}");
      return ran.value_or(0) >= kMessages;
    });
    EXPECT_EQ(ran, double{kMessages}) << exporter.Output() << ReadFile(exporter.LogPath());
    EXPECT_EQ(ReadRecords(q.record).size(), size_t{kMessages});

    EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
    std::string log = ReadFile(exporter.LogPath());
    EXPECT_NE(log.find("Runing  skelvar_exporter"), std::string::npos) << log;
    EXPECT_NE(LastLine(log).find(kLastLine), std::string::npos) << log;
    if (guard.ok()) {
      EXPECT_TRUE(WaitUntil(5s, [&] { return !Alive(*guard); })) << "guard " << *guard;
    }
  }
}

}  // namespace
}  // namespace skelvar::e2e
