// How scrapes and their consume cycles live and end: a broker that is down, many scrapes at
// once, SIGTERM in the middle of a message, and a backlog drained by scrapes alone.
#include <set>

#include "integration/e2e_support.h"

namespace skelvar::e2e {
namespace {

// Descriptors and threads of the exporter, which settle once its cycles have ended.
struct Footprint {
  int fds = -1;
  int threads = -1;
};
Footprint Measure(pid_t pid) { return {OpenDescriptors(pid), Threads(pid)}; }

// Waits (bounded) until the footprint is back to `base`; the last one seen.
Footprint SettleTo(pid_t pid, const Footprint& base) {
  Footprint now;
  WaitUntil(15s, [&] {
    now = Measure(pid);
    return now.fds <= base.fds && now.threads <= base.threads;
  });
  return now;
}

TEST(E2eLifecycle, BrokerDownScrapesStillAnswerAndLeaveNothingBehind) {
  TempDir dir;
  ExporterOptions options;
  // A loopback port with nothing behind it: connection refused.
  options.url =
      "amqp://guest:guest@127.0.0.1:" + std::to_string(skelvar::testing::FreePort()) + "/";
  options.queue = "nobody";
  options.executable = "/bin/true";
  Exporter exporter(dir, options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  ASSERT_EQ(exporter.Scrape().status, 200);
  Footprint base = SettleTo(exporter.pid(), Measure(exporter.pid()));
  for (int i = 0; i < 20; ++i) {
    HttpAnswer a = exporter.Scrape();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(Sample(a.body, "skelvar_process_duration_seconds_count").has_value()) << a.body;
    EXPECT_TRUE(Sample(a.body, "skelvar_message_duration_seconds_count").has_value());
  }
  EXPECT_TRUE(exporter.process().WaitForOutput("failed to create consumer config: ", 5s))
      << exporter.Output();
  Footprint after = SettleTo(exporter.pid(), base);
  EXPECT_LE(after.fds, base.fds);
  EXPECT_LE(after.threads, base.threads);
  EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
}

TEST(E2eLifecycle, FiftyOverlappingScrapesAllAnswerAndEveryCycleIsReleased) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  TempDir dir;
  ExporterOptions options;
  options.url = broker->Uri();
  options.queue = QueueName();
  options.executable = "/bin/true";
  Exporter exporter(dir, options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  ASSERT_EQ(exporter.Scrape().status, 200);
  ASSERT_TRUE(WaitUntil(15s, [&] { return BrokerConnections(*broker) == 0; }));
  Footprint base = SettleTo(exporter.pid(), Measure(exporter.pid()));

  std::vector<int> statuses(50, 0);
  std::vector<std::thread> scrapers;
  for (size_t i = 0; i < statuses.size(); ++i) {
    scrapers.emplace_back([&, i] { statuses[i] = exporter.Scrape(60s).status; });
  }
  for (auto& t : scrapers) t.join();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << "scrape " << i;

  Footprint after = SettleTo(exporter.pid(), base);
  EXPECT_LE(after.fds, base.fds);
  EXPECT_LE(after.threads, base.threads);
  int connections = -1;
  WaitUntil(20s, [&] { return (connections = BrokerConnections(*broker)) == 0; });
  EXPECT_EQ(connections, 0);
  EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
}

TEST(E2eLifecycle, SigtermWhileAWorkerRunsStopsCleanlyAndLosesNoMessage) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  RecordedQueue q(*broker);
  ASSERT_FALSE(q.declare_error);
  const std::string& queue = q.queue;
  const std::string& record = q.record;
  Exporter exporter(q.dir, q.options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  ASSERT_FALSE(broker->Publish({"", queue}, "id=slow sleep=2", 1));
  ASSERT_FALSE(broker->Publish({"", queue}, "id=next", 3));
  ScrapeUntil(exporter, 20s,
              [&] { return ReadFile(record).find("started\tslow") != std::string::npos; });
  ASSERT_NE(ReadFile(record).find("started\tslow"), std::string::npos) << exporter.Output();

  EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
  EXPECT_NE(exporter.process().Stdout().find("Exit exporter server completed"), std::string::npos)
      << exporter.Output();
  // Let a still running worker finish, so the record is complete.
  std::this_thread::sleep_for(2500ms);
  std::string recorded = ReadFile(record);
  size_t slow_runs = 0, next_runs = 0;
  for (const Record& r : ReadRecords(record)) {
    if (r.at("body") == "id=slow sleep=2") ++slow_runs;
    if (r.at("body") == "id=next") ++next_runs;
  }
  // Whatever was not acknowledged before the exporter went is back in the queue: the four
  // messages are all either executed and acknowledged or waiting again.
  auto left = broker->MessageCount(queue);
  ASSERT_TRUE(left.ok()) << left.error().text();
  EXPECT_GE(*left + slow_runs + next_runs, 4u)
      << "left " << *left << ", slow runs " << slow_runs << ", next runs " << next_runs << "\n"
      << recorded << exporter.Output();
  EXPECT_LE(*left, 4u);
}

TEST(E2eLifecycle, ScrapesDrainABacklogOfAThousandAndEveryMessageRuns) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  RecordedQueue q(*broker);
  ASSERT_FALSE(q.declare_error);
  const std::string& queue = q.queue;
  const std::string& record = q.record;
  // A shell worker in pipe mode keeps 1,000 executions cheap.
  std::string worker = q.dir.Write(
      "record.sh", "#!/bin/sh\nbody=$(cat)\nprintf '%s\\n' \"$body\" >> \"$E2E_RECORD\"\n");
  ::chmod(worker.c_str(), 0755);
  constexpr int kMessages = 1000;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(broker->Publish({"", queue}, "msg-" + std::to_string(i)));
  }
  q.options.executable = worker;
  q.options.pipe = true;
  q.options.consumer_conf = ConsumerConf(queue, "", "[Prefetch]\nCount = 100\n");
  Exporter exporter(q.dir, q.options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();

  auto distinct = [&] {
    std::set<std::string> ids;
    for (const std::string& line : Lines(ReadFile(record))) ids.insert(line);
    return ids;
  };
  int scrapes = ScrapeUntil(exporter, 180s, [&] {
    auto left = broker->MessageCount(queue);
    return left.ok() && *left == 0 && distinct().size() >= kMessages;
  });
  EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
  // With the exporter gone nothing is unacknowledged any more: an empty queue now means
  // every message was acknowledged.
  auto left = broker->MessageCount(queue);
  ASSERT_TRUE(left.ok()) << left.error().text();
  EXPECT_EQ(*left, 0u);
  std::set<std::string> ids = distinct();
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_TRUE(ids.count("msg-" + std::to_string(i))) << "msg-" << i << " never ran";
  }
  size_t runs = Lines(ReadFile(record)).size();
  std::cout << "[ figures  ] " << kMessages << " messages drained by " << scrapes << " scrapes; "
            << runs << " executions, " << (runs - ids.size()) << " ran more than once\n";
  ::testing::Test::RecordProperty("scrapes", scrapes);
  ::testing::Test::RecordProperty("duplicate_runs", static_cast<int>(runs - ids.size()));
}

}  // namespace
}  // namespace skelvar::e2e
