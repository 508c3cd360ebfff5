// The exit code of the worker settles the message with the broker as the policy says,
// observed from the broker's side: a message that is dropped lands in a dead-letter queue,
// one that is requeued comes back to its queue (and is redelivered).
#include "integration/e2e_support.h"

namespace skelvar::e2e {
namespace {

// Consumer configuration whose dropped messages go through the default exchange to `dlq`.
std::string DeadLetteringConf(const std::string& queue, const std::string& dlq,
                              const std::string& rabbitmq_extra) {
  return ConsumerConf(
      queue, rabbitmq_extra,
      "[QueueSettings]\nDeadLetterExchange = <empty>\nDeadLetterRoutingKey = " + dlq + "\n");
}

uint32_t Count(const RabbitMq& broker, const std::string& queue) {
  auto n = broker.MessageCount(queue);
  EXPECT_TRUE(n.ok()) << queue << ": " << n.error().text();
  return n.ok() ? *n : 0xFFFFFFFF;
}

TEST(E2ePolicy, DefaultPolicyAppliesEachOnfailureActionToAFailedMessage) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  TempDir dir;
  std::string record = dir.path() + "/record.txt";
  ExporterOptions options;
  options.url = broker->Uri();
  options.executable = RecordingWorker(dir);
  options.env["E2E_RECORD"] = record;
  options.include_metadata = true;
  // The consumer configuration is read on every scrape, so each case rewrites it.
  options.consumer_conf = ConsumerConf("unused");
  Exporter exporter(dir, options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();

  struct Case {
    int onfailure;
    bool requeued;
  };
  for (const Case& c : {Case{3, false}, Case{4, true}, Case{5, false}, Case{6, true}, Case{0, true},
                        Case{9, true}}) {
    SCOPED_TRACE("Onfailure = " + std::to_string(c.onfailure));
    std::string queue = QueueName("." + std::to_string(c.onfailure));
    std::string dlq = queue + ".dead";
    broker->DeleteQueue(queue);
    broker->DeleteQueue(dlq);
    ASSERT_FALSE(broker->DeclareQueue(dlq));
    dir.Write("consumer.conf",
              DeadLetteringConf(queue, dlq, "Onfailure = " + std::to_string(c.onfailure) + "\n"));
    // The first scrape declares the queue with its dead-letter arguments.
    ASSERT_EQ(exporter.Scrape().status, 200);
    ASSERT_TRUE(WaitUntil(10s, [&] { return broker->MessageCount(queue).ok(); }))
        << exporter.Output();
    // A cycle started under the previous case may still be running that case's requeued
    // message into the same record: only this case's runs count.
    const std::string body = "id=" + queue + " exit=1";
    auto runs_of_this_case = [&] {
      std::vector<Record> runs;
      for (auto& run : ReadRecords(record)) {
        if (run["body"] == body) runs.push_back(run);
      }
      return runs;
    };
    std::remove(record.c_str());
    ASSERT_FALSE(broker->Publish({"", queue}, body));
    ScrapeUntil(exporter, 20s, [&] { return !runs_of_this_case().empty(); });
    auto runs = runs_of_this_case();
    ASSERT_FALSE(runs.empty()) << exporter.Output();
    // A requeued message may already have run again in a cycle started by one of the
    // scrapes above; a dropped one runs exactly once.
    if (!c.requeued) {
      ASSERT_EQ(runs.size(), 1u) << exporter.Output();
    }
    if (c.requeued) {
      EXPECT_TRUE(WaitUntil(10s, [&] { return Count(*broker, queue) == 1; }));
      EXPECT_EQ(Count(*broker, dlq), 0u);
      // It comes back marked as redelivered.
      std::remove(record.c_str());
      ScrapeUntil(exporter, 20s, [&] { return !runs_of_this_case().empty(); });
      auto again = runs_of_this_case();
      ASSERT_FALSE(again.empty());
      EXPECT_EQ(again[0]["info.redelivered"], "true");
    } else {
      EXPECT_TRUE(WaitUntil(10s, [&] { return Count(*broker, dlq) == 1; }));
      EXPECT_EQ(Count(*broker, queue), 0u);
    }
  }
  // Every failed execution is counted under its exit code: one per case, two per requeue.
  double failed = 0;
  WaitUntil(20s, [&] {
    failed = Sample(exporter.Scrape().body, "skelvar_process_total{exit_code=\"1\"}").value_or(0);
    return failed >= 10.0;
  });
  EXPECT_GE(failed, 10.0);
  EXPECT_EQ(exporter.Stop(), 0);
}

TEST(E2ePolicy, StrictPolicySettlesByExitCodeAndRequeuesAnUnexpectedOne) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  // The queue is declared by the exporter, with its dead-letter arguments.
  RecordedQueue q(*broker);
  const std::string& queue = q.queue;
  const std::string& record = q.record;
  std::string dlq = queue + ".dead";
  broker->DeleteQueue(queue);
  broker->DeleteQueue(dlq);
  ASSERT_FALSE(broker->DeclareQueue(dlq));
  q.options.include_metadata = true;
  q.options.strict = true;
  // The file asks for the default policy; the settings' strict_exit_code wins.
  q.options.consumer_conf = DeadLetteringConf(queue, dlq, "Stricfailure = false\nOnfailure = 3\n");
  Exporter exporter(q.dir, q.options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  ASSERT_EQ(exporter.Scrape().status, 200);
  ASSERT_TRUE(WaitUntil(10s, [&] { return broker->MessageCount(queue).ok(); }));

  // 0 acks, 3 rejects (dead-lettered), 5 nacks (dead-lettered), 4 and 6 requeue, and
  // 9 is outside the strict table: requeued, and the cycle ends.
  for (const char* body : {"id=a exit=0", "id=b exit=3", "id=c exit=5"}) {
    ASSERT_FALSE(broker->Publish({"", queue}, body));
  }
  ScrapeUntil(exporter, 20s, [&] { return ReadRecords(record).size() >= 3; });
  ASSERT_EQ(ReadRecords(record).size(), 3u) << exporter.Output();
  EXPECT_TRUE(WaitUntil(10s, [&] { return Count(*broker, dlq) == 2; }));
  EXPECT_EQ(Count(*broker, queue), 0u);

  for (const char* body : {"id=d exit=4", "id=e exit=6", "id=f exit=9"}) {
    std::remove(record.c_str());
    ASSERT_FALSE(broker->Publish({"", queue}, body));
    // Each comes back: it is seen at least twice, the second time as redelivered.
    auto mine = [&] {
      std::vector<Record> out;
      for (Record& r : ReadRecords(record)) {
        if (r["body"] == body) out.push_back(r);
      }
      return out;
    };
    ScrapeUntil(exporter, 30s, [&] { return mine().size() >= 2; });
    auto records = mine();
    ASSERT_GE(records.size(), 2u) << body << "\n" << exporter.Output();
    EXPECT_EQ(records[0]["body"], body);
    EXPECT_EQ(records[0]["info.redelivered"], "false");
    EXPECT_EQ(records[1]["body"], body);
    EXPECT_EQ(records[1]["info.redelivered"], "true");
    ASSERT_FALSE(broker->PurgeQueue(queue));
  }
  EXPECT_EQ(Count(*broker, dlq), 2u);

  // A worker records before it exits, and the execution is counted after: wait for the
  // count to catch up with what was recorded.
  HttpAnswer scrape;
  WaitUntil(20s, [&] {
    scrape = exporter.Scrape();
    return Sample(scrape.body, "skelvar_process_total{exit_code=\"9\"}").value_or(0) >= 2.0;
  });
  EXPECT_EQ(Sample(scrape.body, "skelvar_process_total{exit_code=\"0\"}"), 1.0);
  EXPECT_EQ(Sample(scrape.body, "skelvar_process_total{exit_code=\"3\"}"), 1.0);
  EXPECT_GE(Sample(scrape.body, "skelvar_process_total{exit_code=\"9\"}").value_or(0), 2.0);
  EXPECT_EQ(exporter.Stop(), 0);
}

// A quorum queue declared from the file gives a poison message back only as often as its
// delivery limit allows; then the broker dead-letters it instead of it running on every
// scrape. The exporter is given a URL list whose first node is down.
TEST(E2ePolicy, QuorumQueueDeadLettersAPoisonMessageAfterTheDeliveryLimit) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  TempDir dir;
  std::string record = dir.path() + "/record.txt";
  std::string queue = QueueName();
  std::string dlq = queue + ".dead";
  broker->DeleteQueue(queue);
  broker->DeleteQueue(dlq);
  ASSERT_FALSE(broker->DeclareQueue(dlq));
  const int dead = skelvar::testing::FreePort();
  ExporterOptions options;
  options.url = "amqp://guest:guest@127.0.0.1:" + std::to_string(dead) + "/ " + broker->Uri();
  options.executable = RecordingWorker(dir);
  options.env["E2E_RECORD"] = record;
  options.include_metadata = true;
  constexpr int kLimit = 2;
  // Onfailure 4: a failed command's message is rejected and requeued.
  options.consumer_conf = DeadLetteringConf(queue, dlq, "Onfailure = 4\n") +
                          "QueueType = quorum\nDeliveryLimit = " + std::to_string(kLimit) +
                          "\nPriority = 3\n";
  Exporter exporter(dir, options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  ASSERT_EQ(exporter.Scrape().status, 200);
  ASSERT_TRUE(WaitUntil(10s, [&] { return broker->MessageCount(queue).ok(); }))
      << exporter.Output();
  auto listed = broker->Ctl({"list_queues", "name", "type"});
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_NE(listed->find(queue + "\tquorum\n"), std::string::npos) << *listed;

  ASSERT_FALSE(broker->Publish({"", queue}, "id=poison exit=1"));
  ASSERT_FALSE(broker->Publish({"", queue}, "id=fine exit=0"));
  ScrapeUntil(exporter, 60s, [&] {
    auto n = broker->MessageCount(dlq);
    return n.ok() && *n == 1;
  });
  ASSERT_EQ(Count(*broker, dlq), 1u) << exporter.Output();
  // Later scrapes find nothing more to run.
  for (int i = 0; i < 3; ++i) exporter.Scrape();
  EXPECT_TRUE(WaitUntil(10s, [&] { return Count(*broker, queue) == 0; }));
  EXPECT_EQ(Count(*broker, dlq), 1u);

  std::vector<Record> poison;
  size_t fine = 0;
  for (Record& r : ReadRecords(record)) {
    if (r["body"] == "id=poison exit=1") poison.push_back(r);
    if (r["body"] == "id=fine exit=0") ++fine;
  }
  EXPECT_EQ(fine, 1u);
  // At most the first delivery and `kLimit` redeliveries, then the dead-letter queue. Fewer
  // runs when a cycle that was cancelled handed a delivery back unrun: the broker counts
  // that return too.
  ASSERT_GE(poison.size(), 1u) << exporter.Output();
  ASSERT_LE(poison.size(), static_cast<size_t>(kLimit + 1)) << exporter.Output();
  EXPECT_EQ(poison[0]["info.redelivered"], "false");
  for (size_t i = 1; i < poison.size(); ++i) EXPECT_EQ(poison[i]["info.redelivered"], "true");

  const std::string log = ReadFile(dir.path() + "/exporter.log");
  EXPECT_NE(log.find("Reached RabbitMQ at 127.0.0.1:" + std::to_string(broker->port()) + "."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("x-max-priority left out"), std::string::npos) << log;
  EXPECT_EQ(exporter.Stop(), 0);
  broker->DeleteQueue(queue);
  broker->DeleteQueue(dlq);
}

}  // namespace
}  // namespace skelvar::e2e
