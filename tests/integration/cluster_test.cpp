// Several exporters against a three-node RabbitMQ cluster (tests/support starts it once for
// the binary): one quorum queue worked by three exporters, each given every node's URL,
// while a node stops and comes back; and poison messages that the queue's delivery limit
// sends to a dead-letter queue.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "integration/cluster_support.h"
#include "integration/e2e_support.h"
#include "support/rabbitmq_cluster.h"

namespace skelvar::e2e {
namespace {

using skelvar::testing::PublishOptions;
using skelvar::testing::RabbitMqCluster;

RabbitMqCluster* Cluster() {
  std::string why;
  RabbitMqCluster* cluster = RabbitMqCluster::Get(&why);
  EXPECT_NE(cluster, nullptr) << "the test cluster could not start: " << why;
  if (cluster != nullptr) {
    Error restored = cluster->Restore();
    EXPECT_FALSE(restored) << "a node stopped by an earlier test did not come back: "
                           << restored.text();
  }
  return cluster;
}

struct Execution {
  std::string body;
  bool redelivered = false;
  size_t line = 0;  // position in the record, markers included
};

// The record: the worker's runs, and the positions of the markers the test wrote into it.
struct Record {
  std::vector<Execution> runs;
  std::map<std::string, size_t> markers;
  std::vector<std::string> malformed;  // runs without a body, say
};

Record ReadRunRecord(const std::string& path) {
  Record out;
  std::vector<std::string> lines = Lines(ReadFile(path));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::string kind, body;
    int again = 0;
    in >> kind;
    if (kind == "run") {
      if (in >> body >> again) {
        out.runs.push_back({body, again == 1, i});
      } else {
        out.malformed.push_back(lines[i]);
      }
    } else if (kind == "marker" && in >> body) {
      out.markers[body] = i;
    }
  }
  return out;
}

// A worker, its record file and the options every exporter of a test shares.
struct ClusterQueue {
  ClusterQueue(const RabbitMqCluster& cluster, std::string name, const std::string& settings,
               const std::string& rabbitmq_extra = "")
      : queue(std::move(name)), record(dir.path() + "/record.txt") {
    cluster.Live().DeleteQueue(queue);
    std::string worker = dir.Write("worker.sh", kRunRecordingWorker);
    ::chmod(worker.c_str(), 0755);
    options.url = cluster.Uris();
    options.queue = queue;
    options.executable = worker;
    options.pipe = true;
    options.consumer_conf = ConsumerConf(queue, rabbitmq_extra, settings);
    options.env["RUN_RECORD"] = record;
  }
  void Mark(const std::string& what) const {
    std::ofstream(record, std::ios::app) << "marker " << what << "\n";
  }
  TempDir dir;
  std::string queue;
  std::string record;
  ExporterOptions options;
};

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::set<std::string> Distinct(const Record& record) {
  std::set<std::string> out;
  for (const Execution& r : record.runs) out.insert(r.body);
  return out;
}

// Starts one exporter per entry of `dirs` with `options`; fails the test when one is not ready.
std::vector<std::unique_ptr<Exporter>> StartExporters(
    const std::vector<std::unique_ptr<TempDir>>& dirs, const ExporterOptions& options) {
  std::vector<std::unique_ptr<Exporter>> out;
  for (const auto& dir : dirs) {
    out.push_back(std::make_unique<Exporter>(*dir, options));
    EXPECT_TRUE(out.back()->ready()) << out.back()->Output();
  }
  return out;
}

// Scrapes `exporter` until its first cycle has declared `queue` (the exporters declare it,
// as in production); false when that does not happen in 30 s.
bool DeclaredByExporter(const RabbitMqCluster& cluster, const Exporter& exporter,
                        const std::string& queue) {
  return WaitUntil(30s, [&] {
    exporter.Scrape();
    return cluster.Live().MessageCount(queue).ok();
  });
}

TEST(ClusterTest, ThreeExportersDrainAQuorumQueueWhileANodeStopsAndReturns) {
  constexpr int kMessages = 3000;
  RabbitMqCluster* cluster = Cluster();
  ASSERT_NE(cluster, nullptr);
  // A small prefetch, a slow scrape rate and runs of 20 ms stretch the drain over the stop
  // and the start (each rabbitmqctl call takes seconds), so that both find executions
  // under way.
  ClusterQueue q(*cluster, "cluster.work",
                 "[Prefetch]\nCount = 20\n[QueueSettings]\nDurable = true\nQueueType = quorum\n");
  q.options.env["RUN_WORK"] = "0.02";
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (int i = 0; i < RabbitMqCluster::kNodes; ++i) dirs.push_back(std::make_unique<TempDir>());
  auto exporters = StartExporters(dirs, q.options);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(DeclaredByExporter(*cluster, *exporters[0], q.queue)) << exporters[0]->Output();
  auto columns = cluster->QueueColumns(q.queue, {"type", "leader", "members"});
  ASSERT_TRUE(columns.ok()) << columns.error().text();
  ASSERT_EQ((*columns)[0], "quorum");
  for (int i = 0; i < RabbitMqCluster::kNodes; ++i) {
    EXPECT_NE((*columns)[2].find(cluster->node(i).NodeName()), std::string::npos)
        << "node " << i + 1 << " holds no replica: " << (*columns)[2];
  }
  const int victim = cluster->IndexOf((*columns)[1]);
  ASSERT_GE(victim, 0) << "leader " << (*columns)[1];

  std::vector<std::string> bodies;
  for (int i = 1; i <= kMessages; ++i) bodies.push_back(std::to_string(i));
  PublishOptions to_queue{"", q.queue};
  ASSERT_FALSE(cluster->Live().PublishAll(to_queue, bodies)) << "publishing the backlog";

  auto ran = [&] { return Distinct(ReadRunRecord(q.record)).size(); };
  {
    ScrapeLoops scrapers([&](size_t i) -> Exporter& { return *exporters[i]; }, exporters.size(),
                         250ms);
    ASSERT_TRUE(WaitUntil(120s, [&] { return ran() >= kMessages / 5; }))
        << "the exporters did not start working the queue: " << ran() << " ran";
    // The node that leads the queue goes: the queue elects a new leader among the other two
    // while the exporters' cycles on the stopped node lose their connections.
    q.Mark("stop");
    ASSERT_FALSE(cluster->StopApp(victim)) << "stop_app on node " << victim + 1;
    q.Mark("stopped");
    size_t at_stop = ran();
    EXPECT_TRUE(WaitUntil(60s, [&] { return ran() >= std::min<size_t>(kMessages, at_stop + 300); }))
        << "the cluster did not serve with one node down: " << ran() - at_stop
        << " messages ran in 60 s";
    q.Mark("start");
    ASSERT_FALSE(cluster->StartApp(victim)) << "start_app on node " << victim + 1;
    q.Mark("started");
    EXPECT_TRUE(WaitUntil(180s, [&] { return ran() >= kMessages; }))
        << "only " << ran() << " of " << kMessages << " messages ran";
  }
  for (auto& e : exporters) EXPECT_EQ(e->Stop(), 0) << e->Output();

  const Record record = ReadRunRecord(q.record);
  std::map<std::string, std::vector<const Execution*>> runs;
  for (const Execution& r : record.runs) runs[r.body].push_back(&r);
  std::vector<std::string> missing, unknown;
  for (const std::string& body : bodies) {
    if (!runs.count(body)) missing.push_back(body);
  }
  for (const auto& [body, list] : runs) {
    if (std::find(bodies.begin(), bodies.end(), body) == bodies.end()) unknown.push_back(body);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " messages never ran, the first "
                               << missing.front();
  EXPECT_TRUE(unknown.empty()) << unknown.size() << " runs of unknown messages";
  EXPECT_TRUE(record.malformed.empty())
      << record.malformed.size() << " runs like \"" << record.malformed.front() << "\"";

  // A message runs again only because the broker took it back from a connection the stop
  // cut: the repeat carries the redelivered flag and comes after the stop began, and the
  // first run came before the node was back.
  size_t duplicates = 0;
  for (const auto& [body, list] : runs) {
    duplicates += list.size() - 1;
    for (size_t k = 1; k < list.size(); ++k) {
      EXPECT_TRUE(list[k]->redelivered) << "message " << body << " ran again without the flag";
      EXPECT_GT(list[k]->line, record.markers.at("stop"))
          << "message " << body << " ran again before the stop";
    }
    if (list.size() > 1) {
      EXPECT_LT(list[0]->line, record.markers.at("started")) << "message " << body;
    }
  }
  // Where the cycles went and how many acknowledgements a lost connection swallowed: what
  // the duplicates are to be read against.
  std::string reached;
  int unsettled = 0;
  for (const auto& dir : dirs) {
    std::string log = ReadFile(dir->path() + "/exporter.log");
    for (int i = 0; i < RabbitMqCluster::kNodes; ++i) {
      reached += fmt::format("{}{}", i ? "/" : " ",
                             Occurrences(log, fmt::format("Reached RabbitMQ at 127.0.0.1:{}.",
                                                          cluster->node(i).port())));
    }
    unsettled += Occurrences(log, "failed to settle");
  }
  std::printf(
      "cluster: %zu runs of %d messages, %zu ran twice, %d settlements failed; "
      "node %d (the leader) stopped; cycles per node of each exporter:%s\n",
      record.runs.size(), kMessages, duplicates, unsettled, victim + 1, reached.c_str());
  ::testing::Test::RecordProperty("duplicates", static_cast<int>(duplicates));

  auto left = cluster->Live().MessageCount(q.queue);
  ASSERT_TRUE(left.ok()) << left.error().text();
  EXPECT_EQ(*left, 0u) << "messages left in the queue";
}

// A message that can never succeed, once for each way it fails: the worker fails it, or the
// exporter cannot build its command (a timestamp past year 9999). The queue's delivery limit
// ends its returns and the broker dead-letters it.
struct PoisonCase {
  const char* name;
  const char* body;
  uint64_t timestamp;          // AMQP timestamp property; 0 = none
  const char* attempt_in_log;  // what marks an attempt in the exporter's log; null: the worker ran
};

class PoisonTest : public ::testing::TestWithParam<PoisonCase> {};

TEST_P(PoisonTest, ReachesTheDeadLetterQueueAfterTheDeliveryLimit) {
  constexpr int kDeliveryLimit = 2;
  const PoisonCase& c = GetParam();
  RabbitMqCluster* cluster = Cluster();
  ASSERT_NE(cluster, nullptr);
  const RabbitMq& live = cluster->Live();
  const std::string dlx = std::string("cluster.dlx.") + c.name;
  const std::string dead = std::string("cluster.dead.") + c.name;
  live.DeleteQueue(dead);
  ASSERT_FALSE(live.DeclareExchange(dlx, "fanout"));
  ASSERT_FALSE(live.DeclareQueue(dead));
  ASSERT_FALSE(live.Bind(dead, dlx, ""));
  ClusterQueue q(*cluster, std::string("cluster.poison.") + c.name,
                 fmt::format("[Prefetch]\nCount = 1\n[QueueSettings]\nDurable = true\n"
                             "QueueType = quorum\nDeliveryLimit = {}\nDeadLetterExchange = {}\n",
                             kDeliveryLimit, dlx),
                 "Onfailure = 4\n");
  std::vector<std::unique_ptr<TempDir>> dirs;
  dirs.push_back(std::make_unique<TempDir>());
  auto exporters = StartExporters(dirs, q.options);
  ASSERT_FALSE(::testing::Test::HasFailure());
  Exporter& exporter = *exporters[0];
  ASSERT_TRUE(DeclaredByExporter(*cluster, exporter, q.queue)) << exporter.Output();

  amqp_basic_properties_t props{};
  if (c.timestamp != 0) {
    props._flags = AMQP_BASIC_TIMESTAMP_FLAG;
    props.timestamp = c.timestamp;
  }
  ASSERT_FALSE(live.Publish({"", q.queue}, c.body, 1, &props));

  auto dead_count = [&] {
    auto n = live.MessageCount(dead);
    return n.ok() ? static_cast<int>(*n) : -1;
  };
  int scrapes = ScrapeUntil(exporter, 60s, [&] { return dead_count() == 1; });
  ASSERT_EQ(dead_count(), 1) << "not dead-lettered after " << scrapes << " scrapes\n"
                             << exporter.Output();
  // Further scrapes find nothing: the message no longer cycles.
  for (int i = 0; i < 3; ++i) exporter.Scrape();
  ASSERT_EQ(exporter.Stop(), 0) << exporter.Output();

  auto attempts = [&] {
    if (c.attempt_in_log == nullptr) return static_cast<int>(ReadRunRecord(q.record).runs.size());
    return Occurrences(ReadFile(dirs[0]->path() + "/exporter.log"), c.attempt_in_log);
  };
  // At most the first delivery and one more for each return the limit allows. Fewer when a
  // return came without an attempt: the broker counts every return, also of a delivery that
  // a cycle received after cancelling its consumer and handed back unrun.
  EXPECT_GE(attempts(), 1) << exporter.Output();
  EXPECT_LE(attempts(), kDeliveryLimit + 1) << exporter.Output();
  auto body = live.Get(dead);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(body->value_or("<none>"), c.body);
  auto left = live.MessageCount(q.queue);
  ASSERT_TRUE(left.ok()) << left.error().text();
  EXPECT_EQ(*left, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cluster, PoisonTest,
                         ::testing::Values(PoisonCase{"worker_fails", "poison-exit", 0, nullptr},
                                           PoisonCase{"unbuildable", "poison-time", 253402300800ull,
                                                      "year outside of range [0,9999]"}),
                         [](const auto& info) { return std::string(info.param.name); });

class StopCluster : public ::testing::Environment {
 public:
  void TearDown() override { RabbitMqCluster::StopIfStarted(); }
};

}  // namespace
}  // namespace skelvar::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new skelvar::e2e::StopCluster);
  return RUN_ALL_TESTS();
}
