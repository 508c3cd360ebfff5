// What the broker layer and the output logs read from a consumer configuration.
#include <errno.h>  // program_invocation_name
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "consumer_config/config.h"

namespace skelvar::consumer_config {
namespace {

std::shared_ptr<Config> Parsed(std::string_view text) {
  auto result = CreateFromString(text);
  EXPECT_TRUE(result.ok()) << text << "\n -> " << result.error().text();
  return result.ok() ? *result : std::make_shared<Config>();
}

// Everything the accessors answer, in one comparable value.
struct View {
  std::string queue;
  bool declare, has_exchange;
  std::string exchange, exchange_type;
  bool exchange_durable, exchange_auto_delete;
  int64_t prefetch;
  bool global, has_ttl;
  int32_t ttl;
  std::vector<std::string> keys;
  bool has_dlx;
  std::string dlx;
  bool has_dlk;
  std::string dlk;
  bool has_priority;
  int32_t priority;
  bool verbose, with_date_time, durable, exclusive, auto_delete, no_wait;
  bool has_queue_type;
  std::string queue_type;
  bool has_delivery_limit;
  int32_t delivery_limit;

  bool operator==(const View&) const = default;
};

std::ostream& operator<<(std::ostream& os, const View& v) {
  os << "{queue=" << v.queue << " declare=" << v.declare << " has_exchange=" << v.has_exchange
     << " exchange=" << v.exchange << " type=" << v.exchange_type
     << " xdurable=" << v.exchange_durable << " xautodelete=" << v.exchange_auto_delete
     << " prefetch=" << v.prefetch << " global=" << v.global << " has_ttl=" << v.has_ttl
     << " ttl=" << v.ttl << " keys=[";
  for (const auto& k : v.keys) os << "'" << k << "'";
  os << "] has_dlx=" << v.has_dlx << " dlx=" << v.dlx << " has_dlk=" << v.has_dlk
     << " dlk=" << v.dlk << " has_priority=" << v.has_priority << " priority=" << v.priority
     << " verbose=" << v.verbose << " datetime=" << v.with_date_time << " durable=" << v.durable
     << " exclusive=" << v.exclusive << " autodelete=" << v.auto_delete
     << " nowait=" << v.no_wait << " has_type=" << v.has_queue_type
     << " type=" << v.queue_type << " has_limit=" << v.has_delivery_limit
     << " limit=" << v.delivery_limit << "}";
  return os;
}

View ViewOf(const Config& c) {
  return View{c.QueueName(),        c.MustDeclareQueue(),   c.HasExchange(),
              c.ExchangeName(),     c.ExchangeType(),       c.ExchangeIsDurable(),
              c.ExchangeIsAutoDelete(), c.PrefetchCount(),  c.PrefetchIsGlobal(),
              c.HasMessageTTL(),    c.MessageTTL(),         c.RoutingKeys(),
              c.HasDeadLetterExchange(), c.DeadLetterExchange(), c.HasDeadLetterRouting(),
              c.DeadLetterRoutingKey(), c.HasPriority(),    c.Priority(),
              c.IsVerbose(),        c.WithDateTime(),       c.QueueIsDurable(),
              c.QueueIsExclusive(), c.QueueIsAutoDelete(),  c.QueueIsNoWait(),
              c.HasQueueType(),     c.QueueType(),          c.HasDeliveryLimit(),
              c.DeliveryLimit()};
}

// The answers for a configuration with nothing set.
View Defaults() {
  return View{"",    true, false, "",    "direct", false, false, 3,     false, false, 0, {""},
              false, "",   false, "",    false,    0,     false, true,  true,  false, false,
              false, false, "",   false, 0};
}

struct AccessorCase {
  std::string name;
  std::string text;
  std::function<void(View&)> change;  // applied to Defaults()
};

void PrintTo(const AccessorCase& c, std::ostream* os) { *os << c.name; }

class AccessorTest : public testing::TestWithParam<AccessorCase> {};

TEST_P(AccessorTest, Answers) {
  View want = Defaults();
  GetParam().change(want);
  EXPECT_EQ(ViewOf(*Parsed(GetParam().text)), want);
}

INSTANTIATE_TEST_SUITE_P(
    Config, AccessorTest,
    testing::Values(
        AccessorCase{"Empty", "", [](View&) {}},
        AccessorCase{"OnlyUrlAndQueue", "[rabbitmq]\namqpurl = amqp://h/\nqueue = jobs\n",
                     [](View& v) { v.queue = "jobs"; }},
        AccessorCase{"NotDurable", "[queuesettings]\ndurable = false\n",
                     [](View& v) { v.durable = false; }},
        AccessorCase{"QueueFlags",
                     "[queuesettings]\nnodeclare\nexclusive\nautodelete = on\nnowait = 1\n",
                     [](View& v) {
                       v.declare = false;
                       v.exclusive = v.auto_delete = v.no_wait = true;
                     }},
        AccessorCase{"PrefetchZeroIsThree", "[prefetch]\ncount = 0\nglobal\n",
                     [](View& v) { v.global = true; }},
        AccessorCase{"PrefetchNegativeKept", "[prefetch]\ncount = -1\n",
                     [](View& v) { v.prefetch = -1; }},
        AccessorCase{"PrefetchLarge", "[prefetch]\ncount = 5000000000\n",
                     [](View& v) { v.prefetch = 5000000000; }},
        AccessorCase{"ZeroTtlAndPriorityAreUnset", "[queuesettings]\nmessagettl = 0\npriority = 0\n",
                     [](View&) {}},
        AccessorCase{"TtlAndPriority", "[queuesettings]\nmessagettl = 60000\npriority = 10\n",
                     [](View& v) {
                       v.has_ttl = v.has_priority = true;
                       v.ttl = 60000;
                       v.priority = 10;
                     }},
        AccessorCase{"NegativeTtlAndPriorityAreUnset",
                     "[queuesettings]\nmessagettl = -5\npriority = -1\n",
                     [](View& v) {
                       v.ttl = -5;
                       v.priority = -1;
                     }},
        // Only the low 32 bits reach the broker: 2^32 + 7 and 2^31.
        AccessorCase{"TtlAndPriorityTruncated",
                     "[queuesettings]\nmessagettl = 4294967303\npriority = 0x80000000\n",
                     [](View& v) {
                       v.has_ttl = v.has_priority = true;
                       v.ttl = 7;
                       v.priority = INT32_MIN;
                     }},
        AccessorCase{"ExchangeNamed", "[exchange]\nname = jobs\ntype = topic\ndurable\n",
                     [](View& v) {
                       v.has_exchange = v.exchange_durable = true;
                       v.exchange = "jobs";
                       v.exchange_type = "topic";
                     }},
        AccessorCase{"ExchangeEmptyPlaceholderWithoutType", "[exchange]\nname = <empty>\n",
                     [](View& v) {
                       v.has_exchange = true;
                       v.exchange_type = "";
                     }},
        AccessorCase{"ExchangeEmptyPlaceholderWithType", "[exchange]\nname = <empty>\ntype = fanout\n",
                     [](View& v) {
                       v.has_exchange = true;
                       v.exchange_type = "fanout";
                     }},
        // Any exchange setting makes the type the configured one, even an empty one.
        AccessorCase{"ExchangeOnlyAutoDelete", "[exchange]\nautodelete\n",
                     [](View& v) {
                       v.exchange_auto_delete = true;
                       v.exchange_type = "";
                     }},
        AccessorCase{"ExchangeOnlyDurable", "[exchange]\ndurable = yes\n",
                     [](View& v) {
                       v.exchange_durable = true;
                       v.exchange_type = "";
                     }},
        AccessorCase{"ExchangeTypeWithoutName", "[exchange]\ntype = headers\n",
                     [](View& v) { v.exchange_type = "headers"; }},
        AccessorCase{"ExchangeSettingsSetToDefaults", "[exchange]\ndurable = no\nname =\n",
                     [](View&) {}},
        AccessorCase{"RoutingKeysInOrder",
                     "[queuesettings]\nroutingkey = a\nroutingkey = <empty>\nroutingkey = b\n",
                     [](View& v) { v.keys = {"a", "", "b"}; }},
        AccessorCase{"RoutingKeysDropped",
                     "[queuesettings]\nroutingkey = a\nroutingkey = b\nroutingkey\n",
                     [](View&) {}},
        AccessorCase{"DeadLetter", "[queuesettings]\ndeadletterexchange = dlx\n"
                                   "deadletterroutingkey = dead\n",
                     [](View& v) {
                       v.has_dlx = v.has_dlk = true;
                       v.dlx = "dlx";
                       v.dlk = "dead";
                     }},
        AccessorCase{"DeadLetterPlaceholders", "[queuesettings]\ndeadletterexchange = <empty>\n"
                                               "deadletterroutingkey = <empty>\n",
                     [](View& v) { v.has_dlx = v.has_dlk = true; }},
        // Only the exact placeholder means empty.
        AccessorCase{"PlaceholderLookalike", "[exchange]\nname = \"<empty> \"\n",
                     [](View& v) {
                       v.has_exchange = true;
                       v.exchange = "<empty> ";
                       v.exchange_type = "";
                     }},
        AccessorCase{"DeadLetterKeyAlone", "[queuesettings]\ndeadletterroutingkey = dead\n",
                     [](View& v) {
                       v.has_dlk = true;
                       v.dlk = "dead";
                     }},
        // The type is kept in lower case, whatever case the file uses.
        AccessorCase{"QuorumWithLimit", "[queuesettings]\nqueuetype = Quorum\ndeliverylimit = 5\n",
                     [](View& v) {
                       v.has_queue_type = v.has_delivery_limit = true;
                       v.queue_type = "quorum";
                       v.delivery_limit = 5;
                     }},
        AccessorCase{"ClassicNamed", "[QueueSettings]\nQueueType = classic\n",
                     [](View& v) {
                       v.has_queue_type = true;
                       v.queue_type = "classic";
                     }},
        // An empty type is no type: the declaration stays as it was.
        AccessorCase{"EmptyTypeAndZeroLimitAreUnset",
                     "[queuesettings]\nqueuetype = \"\"\ndeliverylimit = 0\n", [](View&) {}},
        AccessorCase{"TypeResetToEmpty", "[queuesettings]\nqueuetype = quorum\nqueuetype =\n",
                     [](View&) {}},
        AccessorCase{"NegativeLimitIsUnset", "[queuesettings]\ndeliverylimit = -3\n",
                     [](View& v) { v.delivery_limit = -3; }},
        AccessorCase{"LimitTruncated", "[queuesettings]\ndeliverylimit = 4294967298\n",
                     [](View& v) {
                       v.has_delivery_limit = true;
                       v.delivery_limit = 2;
                     }},
        AccessorCase{"Logs", "[logs]\nverbose\nnodatetime = true\n",
                     [](View& v) {
                       v.verbose = true;
                       v.with_date_time = false;
                     }}),
    [](const auto& info) { return info.param.name; });

TEST(AmqpUrlTest, Composition) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"host = broker\nport = 5672\n", "amqp://broker:5672"},
      {"host = broker\nport = 5672\nvhost = prod\n", "amqp://broker:5672/prod"},
      {"host = broker\nport = 5672\nvhost = /\n", "amqp://broker:5672/"},
      {"host = broker\nvhost = /prod\n", "amqp://broker/prod"},
      {"host = broker\nusername = guest\n", "amqp://guest@broker"},
      {"host = broker\nusername = guest\npassword = secret\n", "amqp://guest:secret@broker"},
      // A password without a user name carries no credentials.
      {"host = broker\npassword = secret\n", "amqp://broker"},
      {"host = broker\nusername = \"a@b:c/d?e\"\npassword = \"p@ss:w/rd?#% x\"\n",
       "amqp://a%40b%3Ac%2Fd%3Fe:p%40ss%3Aw%2Frd%3F%23%25%20x@broker"},
      {"host = broker\nusername = \"u$&+,;=-_.~!\"\n", "amqp://u$&+,;=-_.~%21@broker"},
      {"host = broker\nvhost = \"my vhost?#%\"\n", "amqp://broker/my%20vhost%3F%23%25"},
      {"host = broker\nvhost = a/b:c@d\n", "amqp://broker/a/b:c@d"},
      {"host = broker\nvhost = \"\xc3\xa9\"\n", "amqp://broker/%C3%A9"},
      // Characters that would change the URI's structure are encoded in the host too.
      {"host = \"evil/x@y?z#w\"\n", "amqp://evil%2Fx%40y%3Fz%23w"},
      {"host = [::1]\nport = 5673\n", "amqp://[::1]:5673"},
      // Without a host the vhost still stays a path, not the authority.
      {"vhost = prod\n", "amqp:///prod"},
      {"username = u\n", "amqp://u@"},
      {"", "amqp://"},
      {"amqpurl = amqps://x:y@h:1/v\nhost = ignored\n", "amqps://x:y@h:1/v"},
      // Unquoted "#" and ";" start comments; quoted they are kept.
      {"amqpurl = amqp://u:pa#ss@h/\n", "amqp://u:pa"},
      {"amqpurl = \"amqp://u:pa#ss@h/\"\n", "amqp://u:pa#ss@h/"},
      {"host = h\nusername = u\npassword = pa;ss\n", "amqp://u:pa@h"},
      {"host = h\nusername = u\npassword = \"pa;ss\"\n", "amqp://u:pa;ss@h"},
      // A list of hosts: one URI each, with the same port, credentials and vhost.
      {"host = \"n1 n2\tn3\"\nport = 5673\nusername = u\npassword = p\nvhost = v\n",
       "amqp://u:p@n1:5673/v amqp://u:p@n2:5673/v amqp://u:p@n3:5673/v"},
      {"host = \"  n1   [::1] \"\n", "amqp://n1 amqp://[::1]"},
      // Blanks only: no host, as an empty one.
      {"host = \"  \"\nport = 1\n", "amqp://:1"},
      // A URL list is used as it stands; blanks only count as no URL.
      {"amqpurl = amqp://a/ amqp://b/\nhost = ignored\n", "amqp://a/ amqp://b/"},
      {"amqpurl = \" \t \"\nhost = h\n", "amqp://h"},
  };
  for (const auto& c : cases) {
    auto cfg = Parsed("[rabbitmq]\n" + c.text);
    EXPECT_EQ(cfg->AmqpUrl(), c.want) << c.text;
  }
}

// Reading composes and stores nothing: the record stays as loaded (so that records nobody
// writes can be read from several threads), and the answer follows the record.
TEST(AmqpUrlTest, ReadingLeavesTheRecordAsItWas) {
  auto cfg = Parsed("[rabbitmq]\nhost = broker\nport = 5672\n");
  const Config before = *cfg;
  EXPECT_EQ(cfg->AmqpUrl(), "amqp://broker:5672");
  EXPECT_EQ(cfg->AmqpUrl(), "amqp://broker:5672");
  EXPECT_TRUE(cfg->RabbitMq.AmqpUrl.empty());
  EXPECT_EQ(ViewOf(*cfg), ViewOf(before));
  cfg->RabbitMq.Host = "other";
  cfg->RabbitMq.Port.clear();
  EXPECT_EQ(cfg->AmqpUrl(), "amqp://other");
  // A URL laid over the record afterwards (the YAML `url`) wins over the composed one.
  cfg->RabbitMq.AmqpUrl = "amqps://elsewhere/";
  EXPECT_EQ(cfg->AmqpUrl(), "amqps://elsewhere/");
}

TEST(ConsumerTagTest, ProgramPidAndHost) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string want = std::string("ctag-") + program_invocation_name + "-" +
                           std::to_string(getpid()) + "@" + host;
  Config cfg;
  EXPECT_EQ(cfg.ConsumerTag(), want);
  // Same tag for every record of the process.
  EXPECT_EQ(Parsed("[rabbitmq]\nqueue = q\n")->ConsumerTag(), want);
}

TEST(DefaultsTest, DefaultConstructedMatchesEmptyText) {
  Config defaults;
  EXPECT_EQ(ViewOf(defaults), Defaults());
  EXPECT_TRUE(defaults.QueueSettings.Durable);
  EXPECT_EQ(defaults.RabbitMq.Onfailure, 0);
  EXPECT_FALSE(defaults.RabbitMq.Stricfailure);
  EXPECT_FALSE(defaults.RabbitMq.Compression);
}

}  // namespace
}  // namespace skelvar::consumer_config
