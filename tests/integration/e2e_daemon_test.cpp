// The exporter as a daemon among other processes: a stop that ends while scrapes are
// blocked in the kernel, and a start with the standard descriptors closed.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "integration/e2e_support.h"
#include "support/process_table.h"

namespace skelvar::e2e {
namespace {

using skelvar::testing::Alive;
using skelvar::testing::DescriptorTarget;
using skelvar::testing::FindChildGuard;
using skelvar::testing::ProcessesWithEnvironment;
using skelvar::testing::ThreadsWaitingIn;

constexpr auto kStopTimeout = 10s;
constexpr const char* kLastLine = "Exit exporter server completed";

std::string LastLine(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  return lines.empty() ? "" : lines.back();
}

// Replaces the file at `path` with a FIFO that nobody writes: every open() for reading of
// it blocks in the kernel until the FIFO is gone, as a file on a hung NFS mount does.
Error ReplaceWithFifo(const std::string& path) {
  std::string fifo = path + ".fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return Error::FromErrno(errno, "mkfifo " + fifo);
  if (::rename(fifo.c_str(), path.c_str()) != 0) return Error::FromErrno(errno, "rename");
  return Error();
}

// The stop with scrapes blocked in the open() of the consumer configuration: every running
// execution still ends and is settled, then the process exits with status 0 within
// stop_timeout plus 2 s, its last line in the log file, nothing of it left behind.
TEST(E2eDaemon, StopEndsWhileScrapesAreBlockedInTheKernel) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  const struct {
    const char* name;
    std::vector<int> signals;
    bool running_execution;
  } cases[] = {
      {"sigterm", {SIGTERM}, false},
      {"sigterm, sigterm, sigint", {SIGTERM, SIGTERM, SIGINT}, false},
      {"sigterm while a worker runs", {SIGTERM}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedQueue q(*broker, QueueName(std::string(".") + std::to_string(&c - cases)));
    ASSERT_FALSE(q.declare_error);
    const std::string conf = q.dir.Write("consumer.conf", ConsumerConf(q.queue));
    q.options.consumer_conf_path = conf;
    q.options.extra_yaml = "stop_timeout: " + std::to_string(kStopTimeout.count()) + "s\n";
    Exporter exporter(q.dir, q.options);
    ASSERT_TRUE(exporter.ready()) << exporter.Output();
    auto guard = FindChildGuard(exporter.pid());
    ASSERT_TRUE(guard.ok()) << guard.error().text();

    if (c.running_execution) {
      ASSERT_FALSE(broker->Publish({"", q.queue}, "id=slow sleep=3"));
      ScrapeUntil(exporter, 20s,
                  [&] { return ReadFile(q.record).find("started\tslow") != std::string::npos; });
      ASSERT_NE(ReadFile(q.record).find("started\tslow"), std::string::npos) << exporter.Output();
    }
    ASSERT_FALSE(ReplaceWithFifo(conf));
    std::vector<std::jthread> scrapes;
    for (int i = 0; i < 20; ++i) scrapes.emplace_back([&] { (void)exporter.Scrape(60s); });
    ASSERT_TRUE(
        WaitUntil(20s, [&] { return ThreadsWaitingIn(exporter.pid(), "wait_for_partner") > 0; }))
        << "no scrape blocked on the FIFO\n"
        << exporter.Output();

    Process& p = exporter.process();
    const auto signalled = std::chrono::steady_clock::now();
    const auto bound = signalled + kStopTimeout + 2s;
    ASSERT_TRUE(p.Signal(c.signals.front()));
    if (c.signals.size() > 1) {
      // The others while the stop is under way.
      EXPECT_TRUE(p.WaitForOutput("Shutting down server...", 5s)) << exporter.Output();
      for (size_t i = 1; i < c.signals.size(); ++i) p.Signal(c.signals[i]);
    }
    const bool ended = p.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        bound - std::chrono::steady_clock::now()));
    ASSERT_TRUE(ended) << "still running stop_timeout + 2 s after the signal\n"
                       << exporter.Output();
    std::cout << "[ figures  ] " << c.name << ": exited "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - signalled)
                     .count()
              << " ms after the signal (bound " << (kStopTimeout + 2s).count() << " s)\n";
    EXPECT_EQ(p.ExitCode(), 0) << exporter.Output();
    EXPECT_NE(p.Stdout().find("request(s) still blocked after the stop: exiting without "
                              "waiting for them"),
              std::string::npos)
        << exporter.Output();
    EXPECT_NE(LastLine(p.Stdout()).find(kLastLine), std::string::npos) << exporter.Output();
    std::string log = ReadFile(exporter.LogPath());
    EXPECT_NE(LastLine(log).find(kLastLine), std::string::npos) << log;

    if (c.running_execution) {
      // The stop waited for the execution, which ran to its end before the exit and was
      // acknowledged.
      EXPECT_NE(p.Stdout().find("Waiting for 1 consume cycle(s) to finish their running "
                                "executions..."),
                std::string::npos)
          << exporter.Output();
      EXPECT_NE(ReadFile(q.record).find("finished\tslow"), std::string::npos)
          << ReadFile(q.record) << exporter.Output();
      auto left = broker->MessageCount(q.queue);
      ASSERT_TRUE(left.ok()) << left.error().text();
      EXPECT_EQ(*left, 0u);
    }
    // Nothing left behind: the guard ends once the service is gone, and no process carries
    // this exporter's environment (its children do).
    EXPECT_TRUE(WaitUntil(5s, [&] { return !Alive(*guard); })) << "guard " << *guard;
    EXPECT_EQ(ProcessesWithEnvironment("E2E_RECORD=" + q.record), std::vector<pid_t>{});
    int connections = -1;
    WaitUntil(10s, [&] { return (connections = BrokerConnections(*broker)) == 0; });
    EXPECT_EQ(connections, 0);
    scrapes.clear();
  }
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
