// Topology set-up against the real broker: which methods each configuration sends, in
// which order and with which values, and what each refusal reports.
#include <thread>

#include "broker_support.h"

namespace skelvar::queue::testing {
namespace {

// Runs Setup and the consumer constructor against the broker that BrokerTest provides. Open
// records each method call on a real channel, and Listed reads back what the broker holds.
class TopologyTest : public BrokerTest {
 protected:
  // A real channel on the test broker, wrapped in the recorder.
  std::shared_ptr<RecordingChannel> Open() {
    // Returns nullptr after a non-fatal failure when dialling or opening the channel fails, so
    // every caller asserts the result is not null before using it.
    auto conn = amqp::AmqpConnection::Dial(broker_->Uri());
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    if (!conn.ok()) return nullptr;
    // Keeping the connection in conn_ keeps the channel usable after Open returns. Each Open
    // replaces the earlier connection, so tests that loop close conn_ at the end of every case.
    conn_ = *conn;
    auto channel = conn_->OpenChannel();
    EXPECT_TRUE(channel.ok()) << channel.error().text();
    if (!channel.ok()) return nullptr;
    return std::make_shared<RecordingChannel>(*channel);
  }
  void TearDown() override {
    // Closes the connection when a test stops at a failed assertion before reaching its own Close.
    if (conn_) conn_->Close();
  }
  // The broker's `list_queues name COLUMNS` line of `queue`; empty (and a failure) when
  // it is not listed.
  std::string Listed(const std::string& queue, const std::string& columns) const {
    // Splits columns on single spaces, one argument per word. Because the loop runs while pos <=
    // size, the last word is pushed too. For "type durable", the loop pushes "type" (end 4) and
    // then "durable" (find gives npos, clamped to 12), and stops at pos 13.
    std::vector<std::string> args = {"list_queues", "name"};
    for (size_t pos = 0; pos <= columns.size();) {
      size_t end = std::min(columns.find(' ', pos), columns.size());
      args.push_back(columns.substr(pos, end - pos));
      pos = end + 1;
    }
    auto listed = broker_->Ctl(args);
    EXPECT_TRUE(listed.ok()) << listed.error().text();
    if (!listed.ok()) return "";
    // Scans the output line by line. A last line without a newline is taken up to the end of the
    // output, and then the loop breaks.
    for (size_t pos = 0; pos < listed->size();) {
      size_t end = listed->find('\n', pos);
      std::string l = listed->substr(pos, end - pos);
      // The row must start with the queue name followed by a tab, so a queue whose name only
      // starts with this name does not match.
      if (l.rfind(queue + "\t", 0) == 0) return l;
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    ADD_FAILURE() << queue << " not listed:\n" << *listed;
    return "";
  }
  std::shared_ptr<amqp::AmqpConnection> conn_;
  ExporterCounters counters_;
};

// Builds the text the recorder logs for a queue declaration with the default flags: durable and
// neither auto-delete nor exclusive. The arguments default to an empty table.
std::string Declare(const std::string& queue, const std::string& args = "{}") {
  return "queue.declare " + queue +
         " durable=true auto_delete=false exclusive=false no_wait=false args=" + args;
}
std::string Bind(const std::string& queue, const std::string& key, const std::string& exchange) {
  return "queue.bind " + queue + " key=\"" + key + "\" exchange=" + exchange +
         " no_wait=false args={}";
}
std::string Exchange(const std::string& name, const std::string& type) {
  return "exchange.declare " + name + " type=" + type +
         " durable=false auto_delete=false internal=false no_wait=false args={}";
}
// The default prefetch count of 3 without global. Every configuration sends it first.
const std::string kQos = "basic.qos count=3 size=0 global=false";

TEST_F(TopologyTest, SendsTheMethodsOfEachConfiguration) {
  struct Case {
    std::string name;
    // `x` names the exchange, for the cases that declare one.
    std::function<void(TestConfigBuilder&, const std::string& x)> configure;
    std::function<std::vector<std::string>(const std::string& q, const std::string& x)> expected;
    // Set when the queue must already exist on the broker because the configuration skips
    // declaring it but still binds it.
    bool queue_exists = false;
  };
  const std::vector<Case> cases = {
      {"queue-only", [](TestConfigBuilder&, auto&) {},
       [](auto& q, auto&) {
         return std::vector<std::string>{kQos, Declare(q)};
       }},
      {"no-declare", [](TestConfigBuilder& c, auto&) { c.Set("queuesettings.nodeclare", "true"); },
       [](auto&, auto&) { return std::vector<std::string>{kQos}; }},
      {"no-declare-exchange",
       [](TestConfigBuilder& c, auto& x) {
         c.Set("queuesettings.nodeclare", "true");
         c.Set("exchange.type", "direct").Set("exchange.name", x);
       },
       [](auto& q, auto& x) {
         // The queue declaration is skipped, but the exchange is still declared and the queue is
         // bound with the empty key.
         return std::vector<std::string>{kQos, Exchange(x, "direct"), Bind(q, "", x)};
       },
       true},
      {"keys-a-b",
       [](TestConfigBuilder& c, auto& x) {
         c.Set("exchange.type", "topic").Set("exchange.name", x);
         // Setting the same key twice keeps both values, and the binds follow in the order the
         // keys were given.
         c.Set("queuesettings.routingkey", "a").Set("queuesettings.routingkey", "b");
       },
       [](auto& q, auto& x) {
         return std::vector<std::string>{kQos, Declare(q), Exchange(x, "topic"), Bind(q, "a", x),
                                         Bind(q, "b", x)};
       }},
      {"empty-placeholder",
       [](TestConfigBuilder& c, auto& x) {
         c.Set("exchange.type", "direct").Set("exchange.name", x);
         // The "<empty>" placeholder becomes the empty routing key in the bind.
         c.Set("queuesettings.routingkey", "<empty>");
       },
       [](auto& q, auto& x) {
         return std::vector<std::string>{kQos, Declare(q), Exchange(x, "direct"), Bind(q, "", x)};
       }},
      {"classic-typed",
       [](TestConfigBuilder& c, auto&) { c.Set("queuesettings.queuetype", "classic"); },
       [](auto& q, auto&) {
         // A queue type goes into the declaration's arguments as the x-queue-type string.
         return std::vector<std::string>{kQos, Declare(q, "{x-queue-type:S:classic}")};
       }},
      {"prefetch",
       [](TestConfigBuilder& c, auto&) {
         c.Set("prefetch.count", "7");
         c.Set("prefetch.global", "true");
       },
       [](auto& q, auto&) {
         return std::vector<std::string>{"basic.qos count=7 size=0 global=true", Declare(q)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names derived from the case name keep the cases apart on the shared broker.
    std::string queue = Name("-" + c.name);
    std::string exchange = Name("-x-" + c.name);
    if (c.queue_exists) {
      // DeclareQueue reports success with a false Error.
      ASSERT_FALSE(broker_->DeclareQueue(queue));
    }
    auto config = MakeConfig(queue, [&](TestConfigBuilder& k) { c.configure(k, exchange); });
    auto channel = Open();
    ASSERT_NE(channel, nullptr);
    LogCapture logs;
    Error err = queue::Setup(*config, *channel, log::Entry({}), counters_);
    ASSERT_FALSE(err) << err.text();
    // The recorder keeps the calls in the order they were sent, so this comparison also checks
    // their order.
    EXPECT_EQ(channel->calls, c.expected(queue, exchange));
    EXPECT_TRUE(logs.Has("Setting QoS... "));
    EXPECT_TRUE(logs.Has("Succeeded setting QoS."));
    // The declaring line appears exactly when the configuration requires declaring the queue, so
    // it is absent for nodeclare.
    EXPECT_EQ(logs.Has("Declaring queue \"" + queue + "\"..."), config->MustDeclareQueue());
    if (config->HasExchange()) {
      EXPECT_TRUE(logs.Has("Declaring exchange \"" + exchange + "\"..."));
      EXPECT_TRUE(logs.Has("Binding queue \"" + queue + "\" to exchange \"" + exchange + "\"..."));
    }
    // Closing here, before the next case's Open replaces conn_, leaves no connection open from an
    // earlier case.
    conn_->Close();
  }
}

TEST(QueueArgsTest, BuildsTheArgumentsInOrderUnderTheirConditions) {
  const struct {
    const char* name;
    std::function<void(TestConfigBuilder&)> configure;
    std::string expected;
  } cases[] = {
      {"none", [](TestConfigBuilder&) {}, "{}"},
      {"ttl", [](TestConfigBuilder& c) { c.Set("queuesettings.messagettl", "60000"); },
       "{x-message-ttl:I:60000}"},
      {"dead-letter-key-alone",
       [](TestConfigBuilder& c) { c.Set("queuesettings.deadletterroutingkey", "k"); }, "{}"},
      {"dead-letter-exchange-alone",
       [](TestConfigBuilder& c) { c.Set("queuesettings.deadletterexchange", "<empty>"); },
       "{x-dead-letter-exchange:S:}"},
      {"all",
       [](TestConfigBuilder& c) {
         c.Set("queuesettings.priority", "5");
         c.Set("queuesettings.deadletterroutingkey", "dlk");
         c.Set("queuesettings.deadletterexchange", "dlx");
         c.Set("queuesettings.messagettl", "60000");
       },
       "{x-message-ttl:I:60000, x-dead-letter-exchange:S:dlx, x-dead-letter-routing-key:S:dlk, "
       "x-max-priority:I:5}"},
      {"zero-and-negative",
       [](TestConfigBuilder& c) {
         c.Set("queuesettings.messagettl", "0");
         c.Set("queuesettings.priority", "-1");
         c.Set("queuesettings.deliverylimit", "-1");
       },
       "{}"},
      {"classic-keeps-priority",
       [](TestConfigBuilder& c) {
         c.Set("queuesettings.queuetype", "classic");
         c.Set("queuesettings.priority", "5");
         c.Set("queuesettings.deliverylimit", "2");
       },
       "{x-max-priority:I:5, x-queue-type:S:classic, x-delivery-limit:I:2}"},
      // Quorum queues refuse a priority: it is left out, the rest stays.
      {"quorum-drops-priority",
       [](TestConfigBuilder& c) {
         c.Set("queuesettings.queuetype", "quorum");
         c.Set("queuesettings.priority", "5");
         c.Set("queuesettings.deadletterexchange", "<empty>");
         c.Set("queuesettings.deadletterroutingkey", "dead");
         c.Set("queuesettings.deliverylimit", "3");
       },
       "{x-dead-letter-exchange:S:, x-dead-letter-routing-key:S:dead, x-queue-type:S:quorum, "
       "x-delivery-limit:I:3}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConfigBuilder keys;
    c.configure(keys);
    auto config = keys.Build();
    ASSERT_TRUE(config.ok()) << config.error().text();
    // The entries always come in the same order: message-ttl, dead-letter-exchange,
    // dead-letter-routing-key, max-priority, queue-type, delivery-limit. That order holds whatever
    // order the keys were set in, as the "all" case sets priority first and ttl last. A
    // dead-letter routing key without an exchange is dropped, and zero or negative numbers are
    // left out.
    EXPECT_EQ(DescribeTable(queueArgs(**config)), c.expected);
  }
}

TEST_F(TopologyTest, QueueArgumentsReachTheBrokerWithTheirTypes) {
  std::string queue = Name();
  auto config = MakeConfig(queue, [](TestConfigBuilder& c) {
    c.Set("queuesettings.messagettl", "60000").Set("queuesettings.deadletterexchange", "dlx");
    c.Set("queuesettings.deadletterroutingkey", "dlk").Set("queuesettings.priority", "5");
  });
  auto channel = Open();
  ASSERT_NE(channel, nullptr);
  ASSERT_FALSE(queue::Setup(*config, *channel, log::Entry({}), counters_));
  // Reads the arguments the broker stored, which shows the type each value arrived with, not only
  // the text Setup sent.
  std::string line = Listed(queue, "arguments");
  ASSERT_FALSE(line.empty());
  // Integers show bare, long strings in double quotes.
  EXPECT_NE(line.find("{\"x-message-ttl\",60000}"), std::string::npos) << line;
  EXPECT_NE(line.find("{\"x-max-priority\",5}"), std::string::npos) << line;
  EXPECT_NE(line.find("{\"x-dead-letter-exchange\",\"dlx\"}"), std::string::npos) << line;
  EXPECT_NE(line.find("{\"x-dead-letter-routing-key\",\"dlk\"}"), std::string::npos) << line;
}

TEST_F(TopologyTest, QuorumDeclarationLeavesOutWhatQuorumQueuesRefuse) {
  const struct {
    const char* name;
    std::function<void(TestConfigBuilder&)> configure;
    std::string warning;  // empty: none expected
  } cases[] = {
      {"plain", [](TestConfigBuilder&) {}, ""},
      {"asks-for-everything-refused",
       [](TestConfigBuilder& c) {
         c.Set("queuesettings.durable", "false");
         c.Set("queuesettings.exclusive", "true");
         c.Set("queuesettings.autodelete", "true");
         c.Set("queuesettings.priority", "5");
       },
       "is a quorum queue, which the broker accepts only durable, not exclusive, not "
       "auto-delete and without a priority: declared durable although Durable is false, "
       "exclusive left out, auto-delete left out, x-max-priority left out"},
      {"asks-for-priority", [](TestConfigBuilder& c) { c.Set("queuesettings.priority", "5"); },
       "is a quorum queue, which the broker accepts only durable, not exclusive, not "
       "auto-delete and without a priority: x-max-priority left out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string queue = Name(std::string("-") + c.name);
    // Deleting first means a queue left over from an earlier run cannot make the declaration
    // inequivalent.
    broker_->DeleteQueue(queue);
    auto config = MakeConfig(queue, [&](TestConfigBuilder& k) {
      k.Set("queuesettings.queuetype", "quorum").Set("queuesettings.deliverylimit", "3");
      c.configure(k);
    });
    auto channel = Open();
    ASSERT_NE(channel, nullptr);
    LogCapture logs;
    Error err = queue::Setup(*config, *channel, log::Entry({}), counters_);
    ASSERT_FALSE(err) << err.text();
    // All three cases send the same declaration. The queue is durable, not exclusive and not
    // auto-delete, and has no x-max-priority, whatever the configuration asked for.
    EXPECT_EQ(channel->calls,
              (std::vector<std::string>{
                  kQos, Declare(queue, "{x-queue-type:S:quorum, x-delivery-limit:I:3}")}));
    bool warned = false;
    // Each line that mentions a quorum queue must be at warn level, name the queue and contain the
    // expected text. With an empty expected warning, find("") returns 0 and passes, so the check
    // after the loop must then find no such line at all.
    for (const std::string& line : logs.Lines()) {
      if (line.find("quorum queue") == std::string::npos) continue;
      warned = true;
      EXPECT_NE(line.find("warn"), std::string::npos) << line;
      EXPECT_NE(line.find(queue), std::string::npos) << line;
      EXPECT_NE(line.find(c.warning), std::string::npos) << line;
    }
    EXPECT_EQ(warned, !c.warning.empty()) << logs.All();
    // A quorum queue lists no exclusive owner at all.
    std::string line = Listed(queue, "type durable auto_delete exclusive arguments");
    // The columns are tab-separated: name, type quorum, durable true, auto_delete false, and an
    // empty exclusive owner.
    EXPECT_EQ(line.rfind(queue + "\tquorum\ttrue\tfalse\t\t", 0), 0u) << line;
    EXPECT_NE(line.find("{\"x-queue-type\",\"quorum\"}"), std::string::npos) << line;
    EXPECT_NE(line.find("{\"x-delivery-limit\",3}"), std::string::npos) << line;
    EXPECT_EQ(line.find("x-max-priority"), std::string::npos) << line;
    conn_->Close();
    // Removes the queue so that a later run starts without it.
    broker_->DeleteQueue(queue);
  }
}

// What the broker refuses of the new keys fails the cycle as any refused declaration does:
// a quorum declaration over an existing classic queue, and a delivery limit on a queue that
// is not a quorum queue (only those take one).
TEST_F(TopologyTest, BrokerRefusingTheDeclarationFailsTheCycle) {
  const struct {
    const char* name;
    bool classic_exists;
    std::string type;
    int64_t limit;
    std::string error;  // after "failed to declare queue: Exception (406) Reason: "
  } cases[] = {
      {"quorum-over-classic", true, "quorum", 0,
       "\"PRECONDITION_FAILED - inequivalent arg 'x-queue-type' for queue 'Q' in vhost '/': "
       "received the value 'quorum' of type 'longstr' but current is none\""},
      {"limit-on-classic", false, "classic", 2,
       "\"PRECONDITION_FAILED - invalid arg 'x-delivery-limit' for queue 'Q' in vhost '/' of "
       "queue type rabbit_classic_queue\""},
      {"limit-without-type", false, "", 2,
       "\"PRECONDITION_FAILED - invalid arg 'x-delivery-limit' for queue 'Q' in vhost '/' of "
       "queue type rabbit_classic_queue\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string queue = Name(std::string("-") + c.name);
    broker_->DeleteQueue(queue);
    if (c.classic_exists) {
      ASSERT_FALSE(broker_->DeclareQueue(queue));
    }
    auto config = MakeConfig(queue, [&](TestConfigBuilder& k) {
      k.Set("queuesettings.queuetype", c.type);
      k.Set("queuesettings.deliverylimit", std::to_string(c.limit));
    });
    auto consumer = NewConsumerFromConfig(*config, nullptr);
    ASSERT_FALSE(consumer.ok());
    std::string want = c.error;
    // Replaces the three-character 'Q' placeholder with the quoted name of this case's queue.
    want.replace(want.find("'Q'"), 3, "'" + queue + "'");
    EXPECT_EQ(consumer.error().text(), "failed to declare queue: Exception (406) Reason: " + want);
    // Nothing was declared over the existing queue.
    if (c.classic_exists) {
      // The refused declaration leaves the existing queue's type as classic.
      EXPECT_EQ(Listed(queue, "type"), queue + "\tclassic");
    }
    broker_->DeleteQueue(queue);
  }
}

TEST_F(TopologyTest, ConflictingRedeclareLogsTheHint) {
  std::string queue = Name();
  // The queue is declared durable first, so a non-durable declaration is inequivalent and the
  // broker refuses it with 406.
  ASSERT_FALSE(broker_->DeclareQueue(queue));  // durable
  auto config =
      MakeConfig(queue, [](TestConfigBuilder& c) { c.Set("queuesettings.durable", "false"); });
  LogCapture logs;
  auto consumer = NewConsumerFromConfig(*config, nullptr);
  ASSERT_FALSE(consumer.ok());
  EXPECT_EQ(consumer.error().text(),
            "failed to declare queue: Exception (406) Reason: \"PRECONDITION_FAILED - "
            "inequivalent arg 'durable' for queue '" +
                queue + "' in vhost '/': received 'false' but current is 'true'\"");
  const std::string hint =
      "Queue already declared with conflicting settings. You might want to use --no-declare.";
  bool at_error = false;
  for (const std::string& line : logs.Lines()) {
    // The hint must appear on an error-level line; a line with the hint at another level does not
    // count.
    if (line.find(hint) != std::string::npos && line.find("error") != std::string::npos) {
      at_error = true;
    }
  }
  EXPECT_TRUE(at_error) << logs.All();
}

TEST_F(TopologyTest, OtherRefusalsHaveNoHintAndReleaseTheConnection) {
  const struct {
    const char* name;
    std::function<void(TestConfigBuilder&)> configure;
    std::string prefix;
  } cases[] = {
      {"reserved-queue-name", [](TestConfigBuilder& c) { c.Set("rabbitmq.queue", "amq.skelvar"); },
       "failed to declare queue: Exception (403) Reason: \"ACCESS_REFUSED - queue name "
       "'amq.skelvar' contains reserved prefix 'amq.*'\""},
      {"empty-exchange-type",
       [](TestConfigBuilder& c) {
         // An exchange name without a type sends an empty type, which the broker refuses with 503.
         c.Set("exchange.name", "skelvar-empty-type");
         c.Set("exchange.durable", "true");
       },
       "failed to declare exchange: Exception (503) Reason: \"COMMAND_INVALID - invalid "
       "exchange type ''\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = MakeConfig(Name(std::string("-") + c.name), c.configure);
    LogCapture logs;
    auto consumer = NewConsumerFromConfig(*config, nullptr);
    ASSERT_FALSE(consumer.ok());
    EXPECT_EQ(consumer.error().text(), c.prefix);
    // Only a conflicting redeclare earns the --no-declare hint; these refusals must not log it.
    EXPECT_FALSE(
        logs.Has("Queue already declared with conflicting settings. You might want to "
                 "use --no-declare."));
    // Nothing of ours stays connected.
    bool gone = false;
    // The broker may take a while to notice the closed connection, so the loop polls up to 50
    // times, 100 ms apart (about 5 s), until no connection is listed.
    for (int i = 0; i < 50 && !gone; ++i) {
      auto pids = broker_->ConnectionPids();
      ASSERT_TRUE(pids.ok()) << pids.error().text();
      gone = pids->empty();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone);
  }
}

}  // namespace
}  // namespace skelvar::queue::testing
