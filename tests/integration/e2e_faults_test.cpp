// Faults while scrapes run, against the built exporter and the real broker: what runs after
// a fault, what runs twice, what a hanging worker costs, and what a stalled broker does to
// a scrape that has a deadline.
#include <amqp.h>
#include <signal.h>

#include <set>

#include "integration/e2e_support.h"
#include "support/process_table.h"

namespace skelvar::e2e {
namespace {

// A worker that logs when each message (its body is its id) starts, in nanoseconds of the
// wall clock, and when it has finished successfully. "hang" bodies never end.
constexpr const char* kTimedWorker = R"SH(#!/bin/sh
id=$(cat)
echo "start $id $(date +%s%N)" >>"$FAULT_RECORD"
case "$id" in hang*) exec sleep 1000 ;; esac
sleep "${FAULT_WORK:-1}"
echo "done $id" >>"$FAULT_RECORD"
)SH";

struct Runs {
  std::vector<std::pair<std::string, int64_t>> starts;  // id, wall-clock ns
  std::map<std::string, int> done;                      // id -> successful runs
  int StartedBetween(int64_t from, int64_t to) const {
    int n = 0;
    for (const auto& [id, at] : starts) n += at >= from && at < to;
    return n;
  }
  int Duplicates() const {
    int n = 0;
    for (const auto& [id, count] : done) n += std::max(0, count - 1);
    return n;
  }
};

Runs ReadRuns(const std::string& path) {
  Runs runs;
  for (const std::string& line : Lines(ReadFile(path))) {
    std::istringstream in(line);
    std::string kind, id;
    in >> kind >> id;
    if (kind == "start") {
      int64_t at = 0;
      in >> at;
      runs.starts.emplace_back(id, at);
    } else if (kind == "done") {
      ++runs.done[id];
    }
  }
  return runs;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A queue of numbered messages and the timed worker that runs them. A durable queue is left
// for the exporter to declare (it must outlive a broker stop, and so must its persistent
// messages): call Publish once it exists.
struct FaultQueue {
  FaultQueue(RabbitMq& broker, const std::string& name, int messages,
             const std::string& body_prefix, bool durable = false)
      : queue(name), record(dir.path() + "/runs.txt"), messages_(messages), prefix_(body_prefix) {
    broker.DeleteQueue(queue);
    if (durable) {
      options.consumer_conf =
          "[RabbitMq]\nQueue = " + queue + "\n[QueueSettings]\nDurable = true\n";
    } else {
      declare_error = broker.DeclareQueue(queue);
      if (!declare_error) declare_error = Publish(broker);
    }
    std::string worker = dir.Write("worker.sh", kTimedWorker);
    ::chmod(worker.c_str(), 0755);
    options.url = broker.Uri();
    options.queue = queue;
    options.executable = worker;
    options.pipe = true;
    options.env["FAULT_RECORD"] = record;
  }
  Error Publish(RabbitMq& broker) const {
    amqp_basic_properties_t persistent{};
    persistent._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    persistent.delivery_mode = 2;
    for (int i = 0; i < messages_; ++i) {
      if (Error err = broker.Publish({"", queue}, prefix_ + std::to_string(i), 1, &persistent)) {
        return err;
      }
    }
    return Error();
  }

  TempDir dir;
  std::string queue;
  std::string record;
  Error declare_error;
  ExporterOptions options;

 private:
  int messages_;
  std::string prefix_;
};

// Children of `pid` (their pids), from /proc.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    pid_t child = static_cast<pid_t>(std::atoi(e->d_name));
    if (child <= 0) continue;
    std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(child);
  }
  ::closedir(proc);
  return out;
}

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Each fault hits a cycle in the middle of an execution with more deliveries buffered.
// After it, no execution may start until scraping resumes (or the exporter is restarted);
// once the queue is drained, every message has run, and a message runs twice only when
// the fault cut the acknowledgement of an execution that ran while it struck (never after
// SIGTERM).
TEST(E2eFaults, NothingStartsAfterAFaultAndOnlyACutExecutionRunsTwice) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  enum class Fault { kClose, kBrokerStop, kSigterm, kSigkill };
  const struct {
    const char* name;
    Fault fault;
    int max_duplicates;
  } rows[] = {
      {"broker close", Fault::kClose, 1},
      {"broker stop", Fault::kBrokerStop, 1},
      {"SIGTERM", Fault::kSigterm, 0},
      {"SIGKILL", Fault::kSigkill, 1},
  };
  constexpr int kMessages = 6;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FaultQueue q(*broker, QueueName(std::string(".") + std::to_string(static_cast<int>(row.fault))),
                 kMessages, "m", true);
    q.options.extra_yaml = "stop_timeout: 20s\n";
    auto exporter = std::make_unique<Exporter>(q.dir, q.options);
    ASSERT_TRUE(exporter->ready()) << exporter->Output();
    ASSERT_EQ(exporter->Scrape().status, 200);  // declares the queue
    ASSERT_TRUE(WaitUntil(10s, [&] { return broker->MessageCount(q.queue).ok(); }));
    ASSERT_FALSE(q.Publish(*broker));
    ASSERT_EQ(exporter->Scrape().status, 200);
    ASSERT_TRUE(WaitUntil(20s, [&] { return !ReadRuns(q.record).starts.empty(); }))
        << exporter->Output();

    // Taken once the fault is in effect (rabbitmqctl takes a while to act). Executions that
    // start while it is on its way may lose their acknowledgement too: a broker going down
    // drops what it has not processed yet.
    int64_t fault_at = 0;
    const int64_t fault_sent = NowNs();
    switch (row.fault) {
      case Fault::kClose:
        ASSERT_FALSE(broker->CloseAllConnections("fault test"));
        fault_at = NowNs();
        std::this_thread::sleep_for(2500ms);
        break;
      case Fault::kBrokerStop:
        ASSERT_TRUE(broker->Ctl({"stop_app"}).ok());
        fault_at = NowNs();
        std::this_thread::sleep_for(2500ms);
        ASSERT_TRUE(broker->Ctl({"start_app"}).ok());
        ASSERT_TRUE(WaitUntil(30s, [&] { return broker->DeclareQueue(q.queue).ok(); }));
        break;
      case Fault::kSigterm: {
        fault_at = NowNs();
        EXPECT_EQ(exporter->Stop(30s), 0) << exporter->Output();
        // Every running execution finished and was settled before the exit. The first
        // scrape's cycle may hold one too, so there are one or two.
        Runs runs = ReadRuns(q.record);
        EXPECT_GE(runs.done.size(), 1u) << ReadFile(q.record) << exporter->Output();
        EXPECT_EQ(runs.done.size(), runs.starts.size()) << ReadFile(q.record) << exporter->Output();
        // None started after the signal. The exporter's log says when each execution
        // began; a worker's own record may come a moment after its spawn on a busy machine.
        std::string out = exporter->Output();
        size_t signal = out.find("service received signal: terminated");
        ASSERT_NE(signal, std::string::npos) << out;
        EXPECT_EQ(out.find("Processing message...", signal), std::string::npos) << out;
        break;
      }
      case Fault::kSigkill:
        fault_at = NowNs();
        exporter->process().Signal(SIGKILL);
        exporter->process().Wait(10s);
        std::this_thread::sleep_for(1500ms);  // the orphaned execution ends meanwhile
        break;
    }
    int64_t resumed_at = NowNs();
    if (row.fault != Fault::kSigterm) {
      EXPECT_EQ(ReadRuns(q.record).StartedBetween(fault_at, resumed_at), 0)
          << ReadFile(q.record) << exporter->Output();
    }

    if (row.fault == Fault::kSigterm || row.fault == Fault::kSigkill) {
      exporter.reset();
      exporter = std::make_unique<Exporter>(q.dir, q.options);
      ASSERT_TRUE(exporter->ready()) << exporter->Output();
    }
    ScrapeUntil(*exporter, 90s,
                [&] { return ReadRuns(q.record).done.size() == static_cast<size_t>(kMessages); });
    // What may still run again has been settled or is back in the queue by now.
    WaitUntil(20s, [&] { return QueueDepth(*broker, q.queue) == 0; });
    Runs runs = ReadRuns(q.record);
    EXPECT_EQ(runs.done.size(), static_cast<size_t>(kMessages)) << ReadFile(q.record);
    EXPECT_LE(runs.Duplicates(), row.max_duplicates + runs.StartedBetween(fault_sent, fault_at))
        << ReadFile(q.record);
    EXPECT_EQ(exporter->Stop(30s), 0) << exporter->Output();
  }
}

// Workers that never end: the cycles stay capped by max_cycles however many scrapes come,
// every scrape still answers, and a stop ends the children (after stop_timeout) and hands
// their messages back; nothing outlives the exporter.
TEST(E2eFaults, HangingWorkersStayCappedAndNothingOutlivesTheStop) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  constexpr int kCap = 3;
  constexpr int kMessages = 20;
  FaultQueue q(*broker, QueueName(), kMessages, "hang");
  ASSERT_FALSE(q.declare_error) << q.declare_error.text();
  q.options.extra_yaml = "stop_timeout: 1s\nmax_cycles: 3\n";
  Exporter exporter(q.dir, q.options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  int base_threads = Threads(exporter.pid());

  int peak_threads = 0, peak_connections = 0;
  size_t peak_children = 0;
  for (int i = 0; i < 16; ++i) {
    HttpAnswer a = exporter.Scrape();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(Sample(a.body, "skelvar_process_duration_seconds_count").has_value());
    std::this_thread::sleep_for(250ms);
    peak_threads = std::max(peak_threads, Threads(exporter.pid()));
    // rabbitmqctl boots a VM each time: look at the connections now and then.
    if (i % 4 == 3) peak_connections = std::max(peak_connections, BrokerConnections(*broker));
    peak_children = std::max(peak_children, Children(exporter.pid()).size());
  }
  std::vector<pid_t> children = Children(exporter.pid());
  EXPECT_EQ(children.size(), static_cast<size_t>(kCap));
  EXPECT_LE(peak_children, static_cast<size_t>(kCap));
  EXPECT_LE(peak_connections, kCap);
  // Four threads per cycle (runner, registration and event wait, delivery loop, connection)
  // and a scrape's request thread or two.
  EXPECT_LE(peak_threads, base_threads + 4 * kCap + 2);
  EXPECT_TRUE(exporter.process().WaitForOutput("as many as max_cycles allows", 1s))
      << exporter.Output();

  // stop_timeout 1 s, then SIGTERM and SIGKILL 5 s apart at most.
  EXPECT_EQ(exporter.Stop(20s), 0) << exporter.Output();
  for (pid_t child : children)
    EXPECT_FALSE(Alive(child)) << "child " << child << " outlived the stop";
  EXPECT_TRUE(WaitUntil(10s, [&] { return QueueDepth(*broker, q.queue) == kMessages; }));
  EXPECT_EQ(ReadRuns(q.record).done.size(), 0u);
}

// A worker that records each message (its body is its id); a "hold" message starts a
// process of its own that outlives the worker's shell unless its group is killed, and
// writes the pids of both.
constexpr const char* kHoldingWorker = R"SH(#!/bin/sh
id=$(cat)
case "$id" in
  hold*) sleep 1000 & echo "$$ $!" >"$FAULT_RECORD.hold"; wait; exit 0 ;;
esac
echo "done $id" >>"$FAULT_RECORD"
)SH";

// The child guard killed, as the OOM killer or an operator would: the exporter starts a
// new one at once and says so once; every message then runs exactly once with exit code 0;
// a guard killed while an execution runs hands that execution's group to the next guard,
// so that a SIGKILL of the exporter still leaves nothing of it behind.
TEST(E2eFaults, AKilledChildGuardIsReplacedAndNothingDependsOnIt) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  constexpr int kMessages = 100;
  FaultQueue q(*broker, QueueName(), kMessages, "m", true);
  std::string worker = q.dir.Write("holding.sh", kHoldingWorker);
  ::chmod(worker.c_str(), 0755);
  q.options.executable = worker;
  q.options.extra_yaml = "exporter_metrics: true\nmax_cycles: 8\n";
  Exporter exporter(q.dir, q.options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  ASSERT_EQ(exporter.Scrape().status, 200);  // declares the queue
  ASSERT_TRUE(WaitUntil(10s, [&] { return broker->MessageCount(q.queue).ok(); }));

  // Kills the exporter's one guard; the one that replaces it, or 0.
  auto kill_guard = [&]() -> pid_t {
    Result<pid_t> guard = skelvar::testing::FindChildGuard(exporter.pid());
    EXPECT_TRUE(guard.ok()) << guard.error().text();
    if (!guard.ok() || ::kill(*guard, SIGKILL) != 0) return 0;
    const pid_t killed = *guard;
    bool replaced = WaitUntil(10s, [&] {
      guard = skelvar::testing::FindChildGuard(exporter.pid());
      return guard.ok() && *guard != killed;
    });
    return replaced ? *guard : 0;
  };
  ASSERT_NE(kill_guard(), 0) << exporter.Output();
  EXPECT_TRUE(exporter.process().WaitForOutput("child guard: the guard process was gone", 5s))
      << exporter.Output();

  ASSERT_FALSE(q.Publish(*broker));
  ScrapeUntil(exporter, 120s,
              [&] { return ReadRuns(q.record).done.size() == static_cast<size_t>(kMessages); });
  WaitUntil(20s, [&] { return QueueDepth(*broker, q.queue) == 0; });
  Runs runs = ReadRuns(q.record);
  EXPECT_EQ(runs.done.size(), static_cast<size_t>(kMessages)) << ReadFile(q.record);
  EXPECT_EQ(runs.Duplicates(), 0) << ReadFile(q.record);
  std::string metrics = exporter.Scrape().body;
  EXPECT_EQ(Sample(metrics, "skelvar_process_total{exit_code=\"0\"}"), kMessages) << metrics;
  EXPECT_EQ(Sample(metrics, "skelvar_process_total{exit_code=\"-1\"}"), std::nullopt) << metrics;
  EXPECT_EQ(Sample(metrics, "skelvar_exporter_child_guard_restarts_total"), 1) << metrics;

  // An execution running while its guard dies, then the exporter SIGKILLed.
  ASSERT_FALSE(broker->Publish({"", q.queue}, "hold"));
  const std::string hold_file = q.record + ".hold";
  ScrapeUntil(exporter, 30s, [&] { return !ReadFile(hold_file).empty(); });
  std::istringstream pids(ReadFile(hold_file));
  pid_t shell = 0, descendant = 0;
  pids >> shell >> descendant;
  ASSERT_GT(descendant, 0) << ReadFile(hold_file) << exporter.Output();
  const pid_t third = kill_guard();
  ASSERT_NE(third, 0) << exporter.Output();
  EXPECT_TRUE(exporter.process().WaitForOutput("watches the process groups of 1 running", 5s))
      << exporter.Output();
  exporter.process().Signal(SIGKILL);
  exporter.process().Wait(10s);
  EXPECT_TRUE(WaitUntil(10s, [&] { return !Alive(shell) && !Alive(descendant) && !Alive(third); }))
      << "left behind: worker " << Alive(shell) << ", its own process " << Alive(descendant)
      << ", guard " << Alive(third);
  std::string out = exporter.Output();
  size_t first_line = out.find("child guard: the guard process was gone");
  ASSERT_NE(first_line, std::string::npos);
  size_t second_line = out.find("child guard: the guard process was gone", first_line + 1);
  ASSERT_NE(second_line, std::string::npos) << out;
  EXPECT_EQ(out.find("child guard: the guard process was gone", second_line + 1), std::string::npos)
      << "one line per death: " << out;
}

// The longest duration a setting takes and zero, for the two bounds of an execution: a
// bound too far to be met must mean "never", not wrap around to "at once".
TEST(E2eFaults, TheLongestAndTheZeroTimeoutsDoWhatTheySay) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  const struct {
    const char* yaml;
    bool stop;      // SIGTERM while the run is under way
    bool finishes;  // the run ends by itself and its message is acknowledged
  } rows[] = {
      {"execution_timeout: 2562047h47m16.854775807s", false, true},
      {"execution_timeout: 9223372036854775807ns", false, true},
      {"execution_timeout: 0s", false, true},
      {"stop_timeout: 2562047h47m16.854775807s", true, true},
      {"stop_timeout: 9223372036854775807ns", true, true},
      {"stop_timeout: 0s", true, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    FaultQueue q(*broker, QueueName("." + std::to_string(n++)), 1, "m");
    ASSERT_FALSE(q.declare_error) << q.declare_error.text();
    q.options.extra_yaml = std::string(row.yaml) + "\n";
    q.options.env["FAULT_WORK"] = "2";
    Exporter exporter(q.dir, q.options);
    ASSERT_TRUE(exporter.ready()) << exporter.Output();
    ASSERT_EQ(exporter.Scrape().status, 200);
    ASSERT_TRUE(WaitUntil(20s, [&] { return !ReadRuns(q.record).starts.empty(); }))
        << exporter.Output();
    if (row.stop) {
      EXPECT_EQ(exporter.Stop(30s), 0) << exporter.Output();
      std::string out = exporter.Output();
      EXPECT_EQ(out.find("stop_timeout passed") == std::string::npos, row.finishes) << out;
    } else {
      ASSERT_TRUE(WaitUntil(20s, [&] { return ReadRuns(q.record).done.size() == 1; }))
          << exporter.Output();
      std::string metrics = exporter.Scrape().body;
      EXPECT_EQ(Sample(metrics, "skelvar_process_total{exit_code=\"0\"}"), 1) << metrics;
      EXPECT_EQ(Sample(metrics, "skelvar_process_total{exit_code=\"-1\"}"), std::nullopt)
          << metrics;
    }
    EXPECT_EQ(ReadRuns(q.record).done.size(), row.finishes ? 1u : 0u) << ReadFile(q.record);
    // Acknowledged when it finished; back in the queue when the stop cut it.
    EXPECT_TRUE(WaitUntil(10s, [&] {
      return QueueDepth(*broker, q.queue) == (row.finishes ? 0 : 1);
    })) << QueueDepth(*broker, q.queue);
  }
}

// A stalled broker (SIGSTOP): a scrape that says how long it waits is answered within
// that, with its samples, and the broker step that gave up is logged as it fails.
TEST(E2eFaults, StalledBrokerScrapeAnswersWithinItsDeadline) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  RecordedQueue q(*broker);
  ASSERT_FALSE(q.declare_error) << q.declare_error.text();
  Exporter exporter(q.dir, q.options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  ASSERT_FALSE(broker->SignalNode(SIGSTOP));
  HttpAnswer a = exporter.Scrape(2s, "X-Prometheus-Scrape-Timeout-Seconds: 2\r\n");
  ASSERT_FALSE(broker->SignalNode(SIGCONT));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(Sample(a.body, "skelvar_process_duration_seconds_count").has_value()) << a.body;
  EXPECT_TRUE(exporter.process().WaitForOutput("failed to create consumer config: ", 5s))
      << exporter.Output();
  EXPECT_NE(exporter.Output().find("i/o timeout"), std::string::npos) << exporter.Output();
  EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
}

}  // namespace
}  // namespace skelvar::e2e
