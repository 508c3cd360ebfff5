// The exporter's own metrics against the built exporter and the real broker: each fault
// moves exactly the counters it should and no other, and with the key off the metrics path
// is what it always was.
#include <signal.h>

#include <functional>

#include "integration/e2e_support.h"

namespace skelvar::e2e {
namespace {

// A worker that records its pid and then sleeps $E2E_SLEEP seconds (30 by default).
constexpr const char* kSleepingWorker = R"SH(#!/bin/sh
echo $$ >>"$E2E_PIDS"
exec sleep "${E2E_SLEEP:-30}"
)SH";

constexpr const char* kFailures = "skelvar_exporter_cycle_failures_total";
constexpr const char* kAborted = "skelvar_exporter_executions_aborted_total";
constexpr const char* kStarted = "skelvar_exporter_cycles_started_total";

std::string Labelled(const std::string& name, const std::string& label, const std::string& value) {
  return name + "{" + label + "=\"" + value + "\"}";
}

// Every counter of the exporter's own metrics in a scrape, series -> value.
std::map<std::string, double> OwnCounters(const std::string& exposition) {
  std::map<std::string, double> out;
  for (const std::string& line : Lines(exposition)) {
    if (line.rfind("skelvar_exporter_", 0) != 0) continue;
    size_t space = line.rfind(' ');
    std::string series = line.substr(0, space);
    std::string name = series.substr(0, series.find('{'));
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0) {
      out[series] = std::stod(line.substr(space + 1));
    }
  }
  return out;
}

// All counters at 0 but `moved`.
std::map<std::string, double> Expected(const std::map<std::string, double>& moved) {
  std::map<std::string, double> out{{kStarted, 0},
                                    {"skelvar_exporter_cycles_refused_total", 0},
                                    {"skelvar_exporter_settle_failures_total", 0},
                                    {"skelvar_exporter_child_guard_restarts_total", 0}};
  for (const char* step : {"configuration", "connect", "channel", "qos", "declare", "bind",
                           "consume", "connection_lost", "channel_lost"}) {
    out[Labelled(kFailures, "step", step)] = 0;
  }
  for (const char* reason : {"timeout", "stop"}) out[Labelled(kAborted, "reason", reason)] = 0;
  for (const auto& [series, value] : moved) out[series] = value;
  return out;
}

double Gauge(const std::string& exposition, const std::string& name) {
  return Sample(exposition, name).value_or(-1);
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::vector<pid_t> Pids(const std::string& path) {
  std::vector<pid_t> out;
  for (const std::string& line : Lines(ReadFile(path))) out.push_back(std::stoi(line));
  return out;
}

// One row: a fresh queue with `messages` messages, an exporter with the key on and the
// row's settings, what the row does to it, and every counter after one more scrape (which
// starts a cycle of its own).
struct Row {
  std::string name;
  int messages = 0;
  std::string yaml;           // further collector settings
  std::string consumer_rest;  // further consumer configuration sections
  std::function<void(RabbitMq&, Exporter&, const std::string& queue)> act;
  std::map<std::string, double> moved;
  bool started_varies = false;  // the row scrapes until something happens
  bool registers = true;        // a cycle registered its consumer
  std::string password = "guest";
  std::string worker_seconds = "30";
};

TEST(E2eSelfMetrics, EachFaultMovesExactlyItsSeries) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  auto scrape = [](Exporter& e) {
    HttpAnswer a = e.Scrape();
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  };
  // Waits until the broker holds none of our connections: the cycles have ended.
  auto idle = [broker] { return WaitUntil(20s, [&] { return BrokerConnections(*broker) == 0; }); };
  auto wait_output = [](Exporter& e, const char* text) {
    EXPECT_TRUE(e.process().WaitForOutput(text, 20s)) << text << "\n" << e.Output();
  };

  const std::vector<Row> rows{
      {"broker stopped",
       0,
       "",
       "",
       [&](RabbitMq& b, Exporter& e, const std::string& queue) {
         scrape(e);
         ASSERT_TRUE(idle());
         ASSERT_TRUE(b.Ctl({"stop_app"}).ok());
         scrape(e);
         ASSERT_TRUE(b.Ctl({"start_app"}).ok());
         ASSERT_TRUE(WaitUntil(30s, [&] { return b.DeclareQueue(queue).ok(); }));
       },
       {{kStarted, 3}, {Labelled(kFailures, "step", "connect"), 1}}},
      {"wrong password",
       0,
       "",
       "",
       [&](RabbitMq&, Exporter& e, const std::string&) { scrape(e); },
       {{kStarted, 2}, {Labelled(kFailures, "step", "connect"), 2}},
       false,
       false,
       "wrong"},
      // The row's queue exists durable; the configuration asks for a transient one.
      {"conflicting queue declaration",
       0,
       "",
       "[QueueSettings]\nDurable = false\n",
       [&](RabbitMq&, Exporter& e, const std::string&) { scrape(e); },
       {{kStarted, 2}, {Labelled(kFailures, "step", "declare"), 2}},
       false,
       false},
      {"cap reached",
       1,
       "max_cycles: 1\nstop_timeout: 1s\n",
       "",
       [&](RabbitMq&, Exporter& e, const std::string&) {
         scrape(e);
         wait_output(e, "Processing message...");
         std::string body = scrape(e);
         EXPECT_EQ(Gauge(body, "skelvar_exporter_cycles_running"), 1) << body;
         EXPECT_EQ(Gauge(body, "skelvar_exporter_executions_running"), 1) << body;
       },
       {{kStarted, 1}, {"skelvar_exporter_cycles_refused_total", 2}}},
      {"execution timing out",
       1,
       "execution_timeout: 1s\n",
       "",
       [&](RabbitMq&, Exporter& e, const std::string&) {
         scrape(e);
         wait_output(e, "Processed!");
         ASSERT_TRUE(idle());
       },
       {{kStarted, 2}, {Labelled(kAborted, "reason", "timeout"), 1}}},
      // The acknowledgement of the running execution is lost with the connection.
      {"connection closed by the broker",
       1,
       "",
       "",
       [&](RabbitMq& b, Exporter& e, const std::string&) {
         scrape(e);
         wait_output(e, "Processing message...");
         ASSERT_FALSE(b.CloseAllConnections("self-metrics test"));
         wait_output(e, "Processed!");
         WaitUntil(20s, [&] {
           std::this_thread::sleep_for(200ms);
           return OwnCounters(scrape(e))[Labelled(kFailures, "step", "connection_lost")] == 1;
         });
       },
       {{Labelled(kFailures, "step", "connection_lost"), 1},
        {"skelvar_exporter_settle_failures_total", 1}},
       true,
       true,
       "guest",
       "3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordedQueue q(*broker, QueueName("." + std::to_string(&row - rows.data())));
    ASSERT_FALSE(q.declare_error);
    std::string worker = q.dir.Write("sleeper.sh", kSleepingWorker);
    ::chmod(worker.c_str(), 0755);
    const std::string pids = q.dir.path() + "/pids";
    q.options.executable = worker;
    q.options.env["E2E_PIDS"] = pids;
    q.options.env["E2E_SLEEP"] = row.worker_seconds;
    q.options.consumer_conf = ConsumerConf(q.queue, "Onfailure = 3\n", row.consumer_rest);
    q.options.extra_yaml = "exporter_metrics: true\n" + row.yaml;
    q.options.url =
        "amqp://guest:" + row.password + "@" + broker->Uri().substr(broker->Uri().find('@') + 1);
    if (row.messages > 0) {
      ASSERT_FALSE(broker->Publish({"", q.queue}, "m", row.messages));
    }
    Exporter exporter(q.dir, q.options);
    ASSERT_TRUE(exporter.ready()) << exporter.Output();

    row.act(*broker, exporter, q.queue);
    std::string body = scrape(exporter);
    auto want = Expected(row.moved);
    auto got = OwnCounters(body);
    if (row.started_varies) want[kStarted] = got[kStarted];
    EXPECT_EQ(got, want) << body;
    double last = Gauge(body, "skelvar_exporter_last_cycle_success_timestamp_seconds");
    if (row.registers) {
      EXPECT_NEAR(last, static_cast<double>(::time(nullptr)), 120) << body;
    } else {
      EXPECT_EQ(last, 0) << body;
    }

    // Nothing is left behind: the exporter stops cleanly and no worker outlives it.
    EXPECT_EQ(exporter.Stop(30s), 0) << exporter.Output();
    for (pid_t pid : Pids(pids)) EXPECT_TRUE(WaitUntil(10s, [&] { return !Alive(pid); })) << pid;
    EXPECT_TRUE(idle());
  }
}

// A stop while an execution runs past stop_timeout: the child is ended, its message goes
// back to the queue, and the exporter exits 0 with nothing left behind. (The abort counter
// it moves cannot be scraped from a stopping exporter: the processor's tests count it.)
TEST(E2eSelfMetrics, StopDuringAnExecutionEndsItAndReturnsTheMessage) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  RecordedQueue q(*broker);
  ASSERT_FALSE(q.declare_error);
  std::string worker = q.dir.Write("sleeper.sh", kSleepingWorker);
  ::chmod(worker.c_str(), 0755);
  q.options.executable = worker;
  q.options.env["E2E_PIDS"] = q.dir.path() + "/pids";
  q.options.extra_yaml = "exporter_metrics: true\nstop_timeout: 1s\n";
  ASSERT_FALSE(broker->Publish({"", q.queue}, "m", 1));
  Exporter exporter(q.dir, q.options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  ASSERT_EQ(exporter.Scrape().status, 200);
  ASSERT_TRUE(exporter.process().WaitForOutput("Processing message...", 20s)) << exporter.Output();
  std::string during = exporter.Scrape().body;
  EXPECT_EQ(Gauge(during, "skelvar_exporter_executions_running"), 1) << during;

  EXPECT_EQ(exporter.Stop(30s), 0) << exporter.Output();
  for (pid_t pid : Pids(q.dir.path() + "/pids")) EXPECT_FALSE(Alive(pid)) << pid;
  EXPECT_TRUE(WaitUntil(20s, [&] { return QueueDepth(*broker, q.queue) == 1; }))
      << exporter.Output();
  EXPECT_TRUE(WaitUntil(20s, [&] { return BrokerConnections(*broker) == 0; }));
}

// Off, absent or false, the metrics path is byte for byte the same; on, it is the same
// plus the exporter's own families.
TEST(E2eSelfMetrics, WithTheKeyOffTheOutputIsUnchanged) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  auto first_scrape = [&](const std::string& yaml) {
    RecordedQueue q(*broker);
    EXPECT_FALSE(q.declare_error);
    q.options.extra_yaml = yaml;
    Exporter exporter(q.dir, q.options);
    EXPECT_TRUE(exporter.ready()) << exporter.Output();
    HttpAnswer a = exporter.Scrape();
    EXPECT_EQ(a.status, 200);
    return a.body;
  };
  const std::string absent = first_scrape("");
  const std::string off = first_scrape("exporter_metrics: false\n");
  const std::string on = first_scrape("exporter_metrics: true\n");
  EXPECT_EQ(off, absent);
  EXPECT_EQ(absent.find("skelvar_exporter_"), std::string::npos) << absent;
  EXPECT_EQ(absent.find("process_cpu"), std::string::npos) << absent;

  // `on` without the families that only it has.
  std::string stripped;
  bool own = false;
  for (const std::string& line : Lines(on)) {
    if (line.rfind("# HELP ", 0) == 0) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      own = name.rfind("skelvar_exporter_", 0) == 0 || name.rfind("process_", 0) == 0;
    }
    if (!own) stripped += line + "\n";
  }
  EXPECT_EQ(stripped, absent);
  EXPECT_NE(on.find("skelvar_exporter_build_info{version=\""), std::string::npos) << on;
  EXPECT_NE(on.find("\nprocess_open_fds "), std::string::npos) << on;

  // Prometheus' own linter finds nothing to say about the families the key adds.
  TempDir dir;
  const std::string file = dir.Write("metrics.txt", on);
  testing::RunResult lint = testing::RunCommand({"sh", "-c", "promtool check metrics < " + file});
  EXPECT_EQ(lint.status, 0) << lint.output;
  EXPECT_EQ(lint.output, "") << on;
}

}  // namespace
}  // namespace skelvar::e2e
