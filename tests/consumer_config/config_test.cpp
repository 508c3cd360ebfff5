// The consumer configuration record: what each key stores, the warnings for data that has
// no place in it, what the accessors answer, and loading it from a file (paths, byte-order
// mark, system errors, the example file shipped with the project).
#include "consumer_config/config.h"

#include <errno.h>  // program_invocation_name
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "consumer_config/config_test_peer.h"
#include "consumer_config/gitconfig.h"

namespace skelvar::consumer_config {
namespace {

using Peer = ConfigTestPeer;

std::shared_ptr<Config> Parsed(std::string_view text) {
  auto result = CreateFromString(text);
  EXPECT_TRUE(result.ok()) << text << "\n -> " << result.error().text();
  return result.ok() ? *result : std::make_shared<Config>();
}

// The error text of a load that must fail.
std::string ErrorOf(std::string_view text) {
  auto result = CreateFromString(text);
  EXPECT_FALSE(result.ok()) << "accepted: " << text;
  return result.ok() ? std::string("<accepted>") : result.error().text();
}

struct ErrorCase {
  std::string name;
  std::string text;
  std::string want;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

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
  bool compression, strict;
  int64_t on_failure;
  std::string error_log, info_log;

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
     << " exclusive=" << v.exclusive << " autodelete=" << v.auto_delete << " nowait=" << v.no_wait
     << " has_type=" << v.has_queue_type << " type=" << v.queue_type
     << " has_limit=" << v.has_delivery_limit << " limit=" << v.delivery_limit
     << " compression=" << v.compression << " strict=" << v.strict << " onfailure=" << v.on_failure
     << " error_log=" << v.error_log << " info_log=" << v.info_log << "}";
  return os;
}

View ViewOf(const Config& c) {
  return View{c.QueueName(),
              c.MustDeclareQueue(),
              c.HasExchange(),
              c.ExchangeName(),
              c.ExchangeType(),
              c.ExchangeIsDurable(),
              c.ExchangeIsAutoDelete(),
              c.PrefetchCount(),
              c.PrefetchIsGlobal(),
              c.HasMessageTTL(),
              c.MessageTTL(),
              c.RoutingKeys(),
              c.HasDeadLetterExchange(),
              c.DeadLetterExchange(),
              c.HasDeadLetterRouting(),
              c.DeadLetterRoutingKey(),
              c.HasPriority(),
              c.Priority(),
              c.IsVerbose(),
              c.WithDateTime(),
              c.QueueIsDurable(),
              c.QueueIsExclusive(),
              c.QueueIsAutoDelete(),
              c.QueueIsNoWait(),
              c.HasQueueType(),
              c.QueueType(),
              c.HasDeliveryLimit(),
              c.DeliveryLimit(),
              c.Compression(),
              c.Stricfailure(),
              c.Onfailure(),
              c.ErrorLogPath(),
              c.InfoLogPath()};
}

// The answers for a configuration with nothing set.
View Defaults() {
  return View{"",    true,  false, "",    "direct", false, false, 3,     false, false, 0,
              {""},  false, "",    false, "",       false, 0,     false, true,  true,  false,
              false, false, false, "",    false,    0,     false, false, 0,     "",    ""};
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
        AccessorCase{"ZeroTtlAndPriorityAreUnset",
                     "[queuesettings]\nmessagettl = 0\npriority = 0\n", [](View&) {}},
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
        AccessorCase{"ExchangeEmptyPlaceholderWithType",
                     "[exchange]\nname = <empty>\ntype = fanout\n",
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
                     [](View& v) {
                       v.keys = {"a", "", "b"};
                     }},
        AccessorCase{"RoutingKeysDropped",
                     "[queuesettings]\nroutingkey = a\nroutingkey = b\nroutingkey\n", [](View&) {}},
        AccessorCase{"DeadLetter",
                     "[queuesettings]\ndeadletterexchange = dlx\n"
                     "deadletterroutingkey = dead\n",
                     [](View& v) {
                       v.has_dlx = v.has_dlk = true;
                       v.dlx = "dlx";
                       v.dlk = "dead";
                     }},
        AccessorCase{"DeadLetterPlaceholders",
                     "[queuesettings]\ndeadletterexchange = <empty>\n"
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
                     }},
        AccessorCase{"LogPaths", "[logs]\nerror = /var/log/e.log\ninfo = \"i.log\"\n",
                     [](View& v) {
                       v.error_log = "/var/log/e.log";
                       v.info_log = "i.log";
                     }},
        // The on-failure code is passed on whole, wider than 32 bits and negative alike.
        AccessorCase{"Acknowledgement", "[rabbitmq]\nstricfailure\nonfailure = -4294967299\n",
                     [](View& v) {
                       v.strict = true;
                       v.on_failure = -4294967299LL;
                     }},
        AccessorCase{"Compression", "[rabbitmq]\ncompression = on\n",
                     [](View& v) { v.compression = true; }}),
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
  EXPECT_TRUE(Peer::RabbitMq(*cfg).AmqpUrl.empty());
  EXPECT_EQ(ViewOf(*cfg), ViewOf(before));
  Peer::RabbitMq(*cfg).Host = "other";
  Peer::RabbitMq(*cfg).Port.clear();
  EXPECT_EQ(cfg->AmqpUrl(), "amqp://other");
  // A URL laid over the record afterwards (the YAML `url`) wins over the composed one.
  Peer::RabbitMq(*cfg).AmqpUrl = "amqps://elsewhere/";
  EXPECT_EQ(cfg->AmqpUrl(), "amqps://elsewhere/");
}

TEST(ConsumerTagTest, ProgramPidAndHost) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string want =
      std::string("ctag-") + program_invocation_name + "-" + std::to_string(getpid()) + "@" + host;
  Config cfg;
  EXPECT_EQ(cfg.ConsumerTag(), want);
  // Same tag for every record of the process.
  EXPECT_EQ(Parsed("[rabbitmq]\nqueue = q\n")->ConsumerTag(), want);
}

TEST(DefaultsTest, DefaultConstructedMatchesEmptyText) {
  Config defaults;
  EXPECT_EQ(ViewOf(defaults), Defaults());
  EXPECT_TRUE(Peer::QueueSettings(defaults).Durable);
  EXPECT_EQ(defaults.Onfailure(), 0);
  EXPECT_FALSE(defaults.Stricfailure());
  EXPECT_FALSE(defaults.Compression());
  EXPECT_EQ(defaults.ErrorLogPath(), "");
  EXPECT_EQ(defaults.InfoLogPath(), "");
}

// ---- Reading: values, warnings, every key ----

class ValueErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ValueErrorTest, ReasonAndLocation) { EXPECT_EQ(ErrorOf(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Reader, ValueErrorTest,
    testing::Values(
        ErrorCase{"BlankText", "[RabbitMQ]\nHost\n",
                  "blank value not supported for type at section \"RabbitMQ\", variable \"Host\""},
        ErrorCase{"BlankInteger", "[prefetch]\ncount ; none\n",
                  "blank value not supported for type at section \"prefetch\", variable \"count\""},
        ErrorCase{"BadBool", "[prefetch]\nglobal = maybe\n",
                  "failed to parse bool `maybe` at section \"prefetch\", variable \"global\""},
        ErrorCase{"EmptyBool", "[prefetch]\nGlobal =\n",
                  "failed to parse bool `` at section \"prefetch\", variable \"Global\""},
        ErrorCase{"BoolThatCannotBeBackQuoted", "[logs]\nverbose = a`b\n",
                  "failed to parse bool \"a`b\" at section \"logs\", variable \"verbose\""},
        ErrorCase{"BoolWithNewline", "[logs]\nverbose = \"a\\nb\"\n",
                  "failed to parse bool \"a\\nb\" at section \"logs\", variable \"verbose\""},
        ErrorCase{"BoolWithTab", "[logs]\nverbose = \"a\\tb\"\n",
                  "failed to parse bool `a\tb` at section \"logs\", variable \"verbose\""},
        ErrorCase{"IntNotANumber", "[prefetch]\ncount = many\n",
                  "failed to parse \"many\" as int: expected integer at section \"prefetch\", "
                  "variable \"count\""},
        ErrorCase{"IntEmpty", "[queuesettings]\npriority =\n",
                  "failed to parse \"\" as int: EOF at section \"queuesettings\", "
                  "variable \"priority\""},
        ErrorCase{"IntBlanksOnly", "[queuesettings]\npriority = \"  \"\n",
                  "failed to parse \"\" as int: EOF at section \"queuesettings\", "
                  "variable \"priority\""},
        ErrorCase{"IntSignOnly", "[queuesettings]\npriority = -\n",
                  "failed to parse \"-\" as int: EOF at section \"queuesettings\", "
                  "variable \"priority\""},
        ErrorCase{"IntSignThenBlank", "[queuesettings]\npriority = - 5\n",
                  "failed to parse \"- 5\" as int: expected integer at section "
                  "\"queuesettings\", variable \"priority\""},
        ErrorCase{"IntTrailingText", "[queuesettings]\nmessagettl = 60s\n",
                  "failed to parse \"60s\" as int: extra characters \"s\" at section "
                  "\"queuesettings\", variable \"messagettl\""},
        ErrorCase{"IntTrailingWords", "[queuesettings]\nmessagettl = 60 sec onds\n",
                  "failed to parse \"60 sec onds\" as int: extra characters \"sec\" at section "
                  "\"queuesettings\", variable \"messagettl\""},
        ErrorCase{"IntUpperCaseHexPrefixIsDecimal", "[prefetch]\ncount = 0X10\n",
                  "failed to parse \"0X10\" as int: extra characters \"X10\" at section "
                  "\"prefetch\", variable \"count\""},
        ErrorCase{"IntUnderscoreInDecimal", "[prefetch]\ncount = 1_000\n",
                  "failed to parse \"1_000\" as int: extra characters \"_000\" at section "
                  "\"prefetch\", variable \"count\""},
        ErrorCase{"IntHexPrefixOnly", "[prefetch]\ncount = 0x\n",
                  "failed to parse \"0x\" as int: strconv.ParseInt: parsing \"0x\": invalid "
                  "syntax at section \"prefetch\", variable \"count\""},
        ErrorCase{"IntHexWithoutDigits", "[prefetch]\ncount = -0xg\n",
                  "failed to parse \"-0xg\" as int: strconv.ParseInt: parsing \"-0x\": invalid "
                  "syntax at section \"prefetch\", variable \"count\""},
        ErrorCase{"IntHexTrailingUnderscore", "[prefetch]\ncount = 0x1_\n",
                  "failed to parse \"0x1_\" as int: strconv.ParseInt: parsing \"0x1_\": invalid "
                  "syntax at section \"prefetch\", variable \"count\""},
        ErrorCase{"IntHexTrailingText", "[prefetch]\ncount = 0x1fz\n",
                  "failed to parse \"0x1fz\" as int: extra characters \"z\" at section "
                  "\"prefetch\", variable \"count\""},
        ErrorCase{"IntTooLarge", "[rabbitmq]\nonfailure = 9223372036854775808\n",
                  "failed to parse \"9223372036854775808\" as int: strconv.ParseInt: parsing "
                  "\"9223372036854775808\": value out of range at section \"rabbitmq\", "
                  "variable \"onfailure\""},
        ErrorCase{"IntTooLargeWithZeros", "[rabbitmq]\nonfailure = 009223372036854775808\n",
                  "failed to parse \"009223372036854775808\" as int: strconv.ParseInt: parsing "
                  "\"009223372036854775808\": value out of range at section \"rabbitmq\", "
                  "variable \"onfailure\""},
        ErrorCase{"IntTooSmall", "[rabbitmq]\nonfailure = -9223372036854775809\n",
                  "failed to parse \"-9223372036854775809\" as int: strconv.ParseInt: parsing "
                  "\"-9223372036854775809\": value out of range at section \"rabbitmq\", "
                  "variable \"onfailure\""},
        ErrorCase{"IntHexTooLarge", "[rabbitmq]\nonfailure = 0x8000000000000000\n",
                  "failed to parse \"0x8000000000000000\" as int: strconv.ParseInt: parsing "
                  "\"0x8000000000000000\": value out of range at section \"rabbitmq\", "
                  "variable \"onfailure\""},
        ErrorCase{"IntNewlineInside", "[prefetch]\ncount = \"5\\nx\"\n",
                  "failed to parse \"5\\nx\" as int: unexpected newline at section \"prefetch\", "
                  "variable \"count\""},
        ErrorCase{"IntQuotesNonPrintable",
                  "[prefetch]\ncount = \"\xe2\x80\x8b"
                  "1\"\n",
                  "failed to parse \"\\u200b1\" as int: expected integer at section "
                  "\"prefetch\", variable \"count\""},
        ErrorCase{"UnknownQueueType", "[QueueSettings]\nQueueType = stream\n",
                  "failed to parse queue type `stream`: want classic or quorum at section "
                  "\"QueueSettings\", variable \"QueueType\""},
        ErrorCase{"QueueTypeWithBlanks", "[queuesettings]\nqueuetype = \" quorum\"\n",
                  "failed to parse queue type ` quorum`: want classic or quorum at section "
                  "\"queuesettings\", variable \"queuetype\""},
        ErrorCase{"BlankQueueType", "[queuesettings]\nqueuetype\n",
                  "blank value not supported for type at section \"queuesettings\", "
                  "variable \"queuetype\""},
        ErrorCase{"DeliveryLimitNotANumber", "[queuesettings]\ndeliverylimit = many\n",
                  "failed to parse \"many\" as int: expected integer at section "
                  "\"queuesettings\", variable \"deliverylimit\""},
        // A value error ends the reading even when warnings were collected before it.
        ErrorCase{"ValueErrorBeatsWarnings", "[nosuch]\n[prefetch]\ncount = x\n",
                  "failed to parse \"x\" as int: expected integer at section \"prefetch\", "
                  "variable \"count\""},
        ErrorCase{"SyntaxErrorBeatsWarnings", "[nosuch]\n[prefetch]\ncount_ = 1\n",
                  "3:6: illegal character U+005F '_'"}),
    [](const auto& info) { return info.param.name; });

class WarningTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(WarningTest, LoadFailsWithTheList) { EXPECT_EQ(ErrorOf(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Reader, WarningTest,
    testing::Values(
        ErrorCase{"OneUnknownVariable", "[rabbitmq]\nstrictfailure = true\n",
                  "warning:\ncan't store data at section \"rabbitmq\", variable "
                  "\"strictfailure\"\n"},
        ErrorCase{"HyphenNeverMatches", "[queuesettings]\ndead-letter-exchange = x\n",
                  "warning:\ncan't store data at section \"queuesettings\", variable "
                  "\"dead-letter-exchange\"\n"},
        ErrorCase{"DigitInName", "[prefetch]\ncount2 = 1\n",
                  "warning:\ncan't store data at section \"prefetch\", variable \"count2\"\n"},
        ErrorCase{"NonAsciiLetterInName", "[logs]\nerr\xc3\xb6r = x\n",
                  "warning:\ncan't store data at section \"logs\", variable \"err\xc3\xb6r\"\n"},
        ErrorCase{"SeveralUnknownVariables", "[rabbitmq]\nfoo = 1\nhost = h\n[logs]\nbar\n",
                  "warnings:\ncan't store data at section \"rabbitmq\", variable \"foo\"\n"
                  "can't store data at section \"logs\", variable \"bar\"\n"},
        ErrorCase{"UnknownSectionHeaderOnly", "[nosuch]\n",
                  "warnings:\ncan't store data at section \"nosuch\"\n"
                  "can't store data at section \"nosuch\"\n"},
        ErrorCase{"UnknownSectionWithVariables", "[rabbit-mq]\nhost = a\nqueue\n",
                  "warnings:\ncan't store data at section \"rabbit-mq\"\n"
                  "can't store data at section \"rabbit-mq\"\n"
                  "can't store data at section \"rabbit-mq\"\n"
                  "can't store data at section \"rabbit-mq\"\n"
                  "can't store data at section \"rabbit-mq\"\n"
                  "can't store data at section \"rabbit-mq\"\n"},
        // Entries of the second look at unknown sections come after all the others.
        ErrorCase{"UnknownSectionAndVariableOrder", "[foo]\n[rabbitmq]\nbad = 1\n",
                  "warnings:\ncan't store data at section \"foo\"\n"
                  "can't store data at section \"rabbitmq\", variable \"bad\"\n"
                  "can't store data at section \"foo\"\n"},
        ErrorCase{"SubsectionOfKnownSection", "[rabbitmq \"eu\"]\nhost = h\nnosuch = 1\n",
                  "warnings:\ncan't store data at section \"rabbitmq\"\n"
                  "can't store data at section \"rabbitmq\"\n"
                  "can't store data at section \"rabbitmq\"\n"},
        ErrorCase{"SubsectionOfUnknownSection", "[foo \"bar\"]\n",
                  "warnings:\ncan't store data at section \"foo\"\n"
                  "can't store data at section \"foo\"\n"},
        ErrorCase{"NamesAsWrittenAndQuoted", "[LOGS]\nVerbose = yes\nMore-Info\n",
                  "warning:\ncan't store data at section \"LOGS\", variable \"More-Info\"\n"}),
    [](const auto& info) { return info.param.name; });

TEST(ReaderSyntaxTest, SectionsMergeAndNamesIgnoreCase) {
  auto cfg = Parsed(
      "[RABBITMQ]\nHOST = h\n[prefetch]\nCount = 0x1F\n[RabbitMQ]\nqUeUe = q\n"
      // The long s folds onto "s" and the Kelvin sign onto "k", as Go's EqualFold has it.
      "[queue\xc5\xbf"
      "ettings]\nrouting\xe2\x84\xaa"
      "ey = r\ndurable = off\n");
  EXPECT_EQ(Peer::RabbitMq(*cfg).Host, "h");
  EXPECT_EQ(Peer::RabbitMq(*cfg).Queue, "q");
  EXPECT_EQ(Peer::Prefetch(*cfg).Count, 31);
  EXPECT_EQ(Peer::QueueSettings(*cfg).Routingkey, std::vector<std::string>{"r"});
  EXPECT_FALSE(Peer::QueueSettings(*cfg).Durable);
}

TEST(ReaderValueTest, RoutingKeysCollectAndReset) {
  auto cfg = Parsed("[queuesettings]\nroutingkey = a\nRoutingKey = \"<empty>\"\nroutingkey = b\n");
  EXPECT_EQ(Peer::QueueSettings(*cfg).Routingkey, (std::vector<std::string>{"a", "<empty>", "b"}));
  EXPECT_EQ(cfg->RoutingKeys(), (std::vector<std::string>{"a", "", "b"}));

  cfg = Parsed("[queuesettings]\nroutingkey = a\nroutingkey = b\nroutingkey\nroutingkey = c\n");
  EXPECT_EQ(cfg->RoutingKeys(), std::vector<std::string>{"c"});

  cfg = Parsed("[queuesettings]\nroutingkey = a\n[queuesettings]\nroutingkey\n");
  EXPECT_TRUE(Peer::QueueSettings(*cfg).Routingkey.empty());
  EXPECT_EQ(cfg->RoutingKeys(), std::vector<std::string>{""});

  // An empty value is a key of its own, not a reset.
  cfg = Parsed("[queuesettings]\nroutingkey = a\nroutingkey =\n");
  EXPECT_EQ(cfg->RoutingKeys(), (std::vector<std::string>{"a", ""}));
}

TEST(ReaderValueTest, EmptyAndCommentOnlyTextsGiveDefaults) {
  for (std::string_view text : {"", "\n\n", "; nothing\n# here\n", "  \t\r\n"}) {
    auto cfg = Parsed(text);
    EXPECT_TRUE(Peer::QueueSettings(*cfg).Durable) << text;
    EXPECT_TRUE(Peer::RabbitMq(*cfg).AmqpUrl.empty()) << text;
    EXPECT_EQ(Peer::Prefetch(*cfg).Count, 0) << text;
    EXPECT_TRUE(Peer::QueueSettings(*cfg).Routingkey.empty()) << text;
  }
}

TEST(ReaderValueTest, EveryKeyReachesItsField) {
  auto cfg = Parsed(R"([rabbitmq]
amqpurl = amqp://u:p@h:1/v
host = h
username = u
password = p
port = 1
vhost = v
queue = q
compression = yes
onfailure = 3
stricfailure = yes
[prefetch]
count = 7
global = yes
[queuesettings]
routingkey = r
messagettl = 60000
deadletterexchange = dlx
deadletterroutingkey = dlk
priority = 9
nodeclare = yes
durable = no
exclusive = yes
autodelete = yes
nowait = yes
[exchange]
name = ex
autodelete = yes
type = topic
durable = yes
[logs]
error = /tmp/e.log
info = /tmp/i.log
nodatetime = yes
verbose = yes
)");
  const auto& r = Peer::RabbitMq(*cfg);
  EXPECT_EQ(r.AmqpUrl, "amqp://u:p@h:1/v");
  EXPECT_EQ(r.Host, "h");
  EXPECT_EQ(r.Username, "u");
  EXPECT_EQ(r.Password, "p");
  EXPECT_EQ(r.Port, "1");
  EXPECT_EQ(r.Vhost, "v");
  EXPECT_EQ(r.Queue, "q");
  EXPECT_TRUE(r.Compression);
  EXPECT_EQ(r.Onfailure, 3);
  EXPECT_TRUE(r.Stricfailure);
  EXPECT_EQ(Peer::Prefetch(*cfg).Count, 7);
  EXPECT_TRUE(Peer::Prefetch(*cfg).Global);
  const auto& q = Peer::QueueSettings(*cfg);
  EXPECT_EQ(q.Routingkey, std::vector<std::string>{"r"});
  EXPECT_EQ(q.MessageTTL, 60000);
  EXPECT_EQ(q.DeadLetterExchange, "dlx");
  EXPECT_EQ(q.DeadLetterRoutingKey, "dlk");
  EXPECT_EQ(q.Priority, 9);
  EXPECT_TRUE(q.Nodeclare);
  EXPECT_FALSE(q.Durable);
  EXPECT_TRUE(q.Exclusive);
  EXPECT_TRUE(q.AutoDelete);
  EXPECT_TRUE(q.NoWait);
  EXPECT_EQ(Peer::Exchange(*cfg).Name, "ex");
  EXPECT_TRUE(Peer::Exchange(*cfg).Autodelete);
  EXPECT_EQ(Peer::Exchange(*cfg).Type, "topic");
  EXPECT_TRUE(Peer::Exchange(*cfg).Durable);
  EXPECT_EQ(Peer::Logs(*cfg).Error, "/tmp/e.log");
  EXPECT_EQ(Peer::Logs(*cfg).Info, "/tmp/i.log");
  EXPECT_TRUE(Peer::Logs(*cfg).NoDateTime);
  EXPECT_TRUE(Peer::Logs(*cfg).Verbose);
}

// ---- Files ----

namespace fs = std::filesystem;

class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "skelvar-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(ConfigFileTest, ReadsFileAndSkipsByteOrderMark) {
  const std::string text = "[rabbitmq]\nhost = broker\n[prefetch]\ncount = 9\n";
  for (const std::string& content : {text, "\xef\xbb\xbf" + text}) {
    auto result = LoadAndParse(Write("c.conf", content));
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(Peer::RabbitMq(**result).Host, "broker");
    EXPECT_EQ(Peer::Prefetch(**result).Count, 9);
  }
  // Columns count from after the mark.
  auto result = LoadAndParse(Write("bom.conf", "\xef\xbb\xbf[rabbit_mq]\n"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(),
            (dir_ / "bom.conf").string() + ":1:8: illegal character U+005F '_'");
}

TEST_F(ConfigFileTest, SyntaxErrorsNameTheFile) {
  const std::string path = Write("bad.conf", "[rabbitmq]\nhost = \"open\n");
  auto result = LoadAndParse(path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), path + ":2:8: string not terminated");
  // Value errors and warnings carry no position.
  result = LoadAndParse(Write("warn.conf", "[rabbitmq]\nstrictfailure\n"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(),
            "warning:\ncan't store data at section \"rabbitmq\", variable \"strictfailure\"\n");
}

TEST_F(ConfigFileTest, RelativePathIsTakenFromWorkingDirectory) {
  Write("rel.conf", "[rabbitmq]\nqueue = q\n[logs]\n_\n");
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto result = LoadAndParse("./sub/../rel.conf");
  auto missing = LoadAndParse("missing.conf");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(result.ok());
  // The position names the absolute, cleaned path.
  const std::string abs = fs::canonical(dir_).string() + "/rel.conf";
  EXPECT_EQ(result.error().text(), abs + ":4:1: illegal character U+005F '_'");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "open " + fs::canonical(dir_).string() + "/missing.conf: no such file or directory");
}

TEST_F(ConfigFileTest, UnknownWorkingDirectoryStopsRelativePaths) {
  const fs::path gone = dir_ / "gone";
  ASSERT_TRUE(fs::create_directory(gone));
  Write("gone/c.conf", "[rabbitmq]\n");
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  fs::remove_all(gone);
  auto relative = LoadAndParse("c.conf");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().text(), "getwd: no such file or directory");
}

TEST_F(ConfigFileTest, SystemErrorsAreReturnedUnchanged) {
  const std::string missing = (dir_ / "missing.conf").string();
  auto result = LoadAndParse(missing);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(result.error().Is(ErrorKind::kSystem));
  EXPECT_EQ(result.error().code(), ENOENT);

  // A directory opens but cannot be read.
  result = LoadAndParse(dir_.string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "read " + dir_.string() + ": is a directory");

  if (geteuid() != 0) {  // root reads files whatever their mode
    const std::string locked = Write("locked.conf", "[rabbitmq]\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    result = LoadAndParse(locked);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "open " + locked + ": permission denied");
  }
}

// Records which keys a text sets, through the same reader the loader uses.
class KeyRecorder : public gitconfig::Handler {
 public:
  void OnSection(const std::string&, const std::string&) override {}
  Error OnVariable(const std::string& section, const std::string&, const std::string& name, bool,
                   const std::string&) override {
    keys.insert(Lower(section) + "." + Lower(name));
    return Error();
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::set<std::string> keys;
};

TEST(ExampleFileTest, UsesEverySectionAndKeyAndLoadsCleanly) {
  const std::string path = std::string(SKELVAR_SOURCE_DIR) + "/examples/consumer.conf";
  auto result = LoadAndParse(path);
  ASSERT_TRUE(result.ok()) << result.error().text();
  Config& c = **result;
  EXPECT_EQ(c.AmqpUrl(), "amqp://worker:s3cr;t%23@rabbit.internal:5672/jobs");
  EXPECT_EQ(c.RoutingKeys(),
            (std::vector<std::string>{"thumbnails.create", "thumbnails.refresh", ""}));

  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  KeyRecorder recorder;
  ASSERT_FALSE(gitconfig::Read(text, path, recorder));
  const std::set<std::string> all = {"rabbitmq.amqpurl",
                                     "rabbitmq.host",
                                     "rabbitmq.username",
                                     "rabbitmq.password",
                                     "rabbitmq.port",
                                     "rabbitmq.vhost",
                                     "rabbitmq.queue",
                                     "rabbitmq.compression",
                                     "rabbitmq.onfailure",
                                     "rabbitmq.stricfailure",
                                     "prefetch.count",
                                     "prefetch.global",
                                     "queuesettings.routingkey",
                                     "queuesettings.messagettl",
                                     "queuesettings.deadletterexchange",
                                     "queuesettings.deadletterroutingkey",
                                     "queuesettings.priority",
                                     "queuesettings.nodeclare",
                                     "queuesettings.durable",
                                     "queuesettings.exclusive",
                                     "queuesettings.autodelete",
                                     "queuesettings.nowait",
                                     "queuesettings.queuetype",
                                     "queuesettings.deliverylimit",
                                     "exchange.name",
                                     "exchange.autodelete",
                                     "exchange.type",
                                     "exchange.durable",
                                     "logs.error",
                                     "logs.info",
                                     "logs.nodatetime",
                                     "logs.verbose"};
  EXPECT_EQ(recorder.keys, all);
}

}  // namespace
}  // namespace skelvar::consumer_config
