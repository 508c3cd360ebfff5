// The consumer configuration reader: syntax, value conversion, every error text with its
// position, and the warning list for data that has no place in the record.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "consumer_config/config.h"

namespace skelvar::consumer_config {
namespace {

// The error text of a load that must fail.
std::string ErrorOf(std::string_view text) {
  auto result = CreateFromString(text);
  EXPECT_FALSE(result.ok()) << "accepted: " << text;
  return result.ok() ? std::string("<accepted>") : result.error().text();
}

std::shared_ptr<Config> Parsed(std::string_view text) {
  auto result = CreateFromString(text);
  EXPECT_TRUE(result.ok()) << text << "\n -> " << result.error().text();
  return result.ok() ? *result : std::make_shared<Config>();
}

struct ErrorCase {
  std::string name;
  std::string text;
  std::string want;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SyntaxErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(SyntaxErrorTest, MessageAndPosition) {
  EXPECT_EQ(ErrorOf(GetParam().text), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, SyntaxErrorTest,
    testing::Values(
        ErrorCase{"VariableBeforeHeader", "# intro\nhost = a\n", "2:1: expected section header"},
        ErrorCase{"StrayTokenBeforeHeader", "= a\n", "1:1: expected section header"},
        ErrorCase{"StrayTokenAfterHeader", "[rabbitmq]\n  ] x\n",
                  "2:3: expected section header or variable declaration"},
        ErrorCase{"QuotedTextAsVariable", "[rabbitmq]\n\"host\" = a\n",
                  "2:1: expected section header or variable declaration"},
        ErrorCase{"NoSectionName", "[]\n", "1:2: expected section name"},
        ErrorCase{"QuotedSectionName", "[ \"rabbitmq\"]\n", "1:3: expected section name"},
        ErrorCase{"HeaderCutByEndOfLine", "[rabbitmq\nhost = a\n",
                  "1:10: expected subsection name or right bracket"},
        ErrorCase{"TwoWordsInHeader", "[rabbit mq]\n",
                  "1:9: expected subsection name or right bracket"},
        ErrorCase{"WordAfterSubsection", "[rabbitmq \"sub\" x]\n",
                  "1:17: expected right bracket"},
        ErrorCase{"EmptySubsection", "[rabbitmq \"\"]\n", "1:11: empty subsection name"},
        ErrorCase{"NameThenValueWithoutEquals", "[rabbitmq]\nhost broker\n",
                  "2:6: expected '='"},
        ErrorCase{"VariableOnHeaderLine", "[rabbitmq] host = a\n",
                  "1:12: expected EOL, EOF, or comment"},
        // The header check comes before the illegal "_" is looked at.
        ErrorCase{"IllegalAfterHeader", "[rabbitmq] _\n", "1:12: expected EOL, EOF, or comment"},
        ErrorCase{"UnderscoreInKey", "[queuesettings]\ndead_letter_exchange = x\n",
                  "2:5: illegal character U+005F '_'"},
        ErrorCase{"DotInSectionName", "[rabbit.mq]\n", "1:8: illegal character U+002E '.'"},
        ErrorCase{"DigitStartsKey", "[rabbitmq]\n1host = a\n",
                  "2:1: illegal character U+0031 '1'"},
        ErrorCase{"NonPrintableCharacter", "[rabbitmq]\n\x7f\n", "2:1: illegal character U+007F"},
        ErrorCase{"NotALetter", "[rabbitmq]\n\xe2\x82\xac = 1\n",
                  "2:1: illegal character U+20AC '\xe2\x82\xac'"},
        // Text is taken as it is: a byte-order mark is an illegal, invisible character.
        ErrorCase{"ByteOrderMarkInText", "\xef\xbb\xbf[rabbitmq]\n",
                  "1:1: illegal character U+FEFF"},
        ErrorCase{"NulInValue", std::string("[rabbitmq]\nhost = a\0b\n", 22),
                  "2:9: illegal character NUL"},
        ErrorCase{"NulInComment", std::string("[rabbitmq] ; \0\n", 15),
                  "1:14: illegal character NUL"},
        // Errors are looked at after each token, so the NUL that ends a name is reported
        // before it is read again as a token of its own.
        ErrorCase{"NulAfterName", std::string("[rabbitmq]\nx\0", 13),
                  "2:2: illegal character NUL"},
        ErrorCase{"TwoNulsInOneValue", std::string("[rabbitmq]\nhost = \0\0", 20),
                  "2:8: illegal character NUL (and 1 more errors)"},
        ErrorCase{"InvalidUtf8InValue", "[rabbitmq]\nhost = \xff\n",
                  "2:8: illegal UTF-8 encoding"},
        ErrorCase{"EncodedSurrogate", "[rabbitmq]\nhost = \xed\xa0\x80\n",
                  "2:8: illegal UTF-8 encoding (and 2 more errors)"},
        ErrorCase{"InvalidUtf8AsToken", "[rabbitmq]\n\xc3\n", "2:1: illegal UTF-8 encoding"},
        ErrorCase{"ManyErrorsCounted", "[rabbitmq]\nhost = " + std::string(1000, '\xff'),
                  "2:8: illegal UTF-8 encoding (and 999 more errors)"},
        ErrorCase{"UnterminatedValue", "[rabbitmq]\nhost = \"abc\nqueue = q\n",
                  "2:8: string not terminated"},
        ErrorCase{"UnterminatedValueAtEnd", "[rabbitmq]\nhost = x\"abc",
                  "2:8: string not terminated"},
        ErrorCase{"UnterminatedSubsection", "[rabbitmq \"sub\n",
                  "1:11: string not terminated"},
        ErrorCase{"UnknownEscapeInValue", "[rabbitmq]\nhost = \"a\\qb\"\n",
                  "2:11: unknown escape sequence"},
        ErrorCase{"NewlineEscapeInSubsection", "[rabbitmq \"a\\nb\"]\n",
                  "1:14: unknown escape sequence"},
        ErrorCase{"UnquotedBackslash", "[rabbitmq]\nhost = ab\\c\n",
                  "2:8: unquoted '\\' must be followed by new line or double quote"},
        ErrorCase{"BackslashAtEnd", "[rabbitmq]\nhost = ab\\",
                  "2:8: unquoted '\\' must be followed by new line or double quote"},
        ErrorCase{"SeveralErrorsInOneToken", "[rabbitmq]\nhost = \"\\q\\z\"\n",
                  "2:10: unknown escape sequence (and 1 more errors)"},
        ErrorCase{"EscapeAtEndOfText", "[rabbitmq]\nhost = \"a\\",
                  "2:11: unknown escape sequence (and 1 more errors)"},
        // Reading stops at the first error, so later lines are not looked at.
        ErrorCase{"FirstErrorWins", "[rabbitmq]\nhost = \"a\nqueue_x = 1\n",
                  "2:8: string not terminated"}),
    [](const auto& info) { return info.param.name; });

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
        ErrorCase{"IntQuotesNonPrintable", "[prefetch]\ncount = \"\xe2\x80\x8b" "1\"\n",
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

TEST(ReaderSyntaxTest, CommentsQuotesAndBlanks) {
  struct Case {
    std::string text;
    std::string want;  // RabbitMq.Host
  };
  const std::vector<Case> cases = {
      {"; only a comment\n# another\n[rabbitmq] ; after header\nhost = a ; trailing\n", "a"},
      {"[rabbitmq]\nhost = a#b\n", "a"},
      {"[rabbitmq]\nhost = a;b\n", "a"},
      {"[rabbitmq]\nhost = \"a;b\" # comment\n", "a;b"},
      {"[rabbitmq]\nhost = \"a#b\"\n", "a#b"},
      {"[rabbitmq]\nhost = a   \t\n", "a"},
      {"[rabbitmq]\nhost =   a  b  \n", "a  b"},
      {"[rabbitmq]\nhost = \" a \"\n", " a "},
      {"[rabbitmq]\nhost = a\"b c\"d\n", "ab cd"},
      {"[rabbitmq]\nhost = \\\"x\n", "\"x"},
      {"[rabbitmq]\nhost = \"q\\\"b\\\\s\\nn\\tt\"\n", "q\"b\\s\nn\tt"},
      {"[rabbitmq]\nhost = ab\\\ncd\n", "abcd"},
      {"[rabbitmq]\nhost = ab\\\r\ncd\r\n", "abcd"},
      {"[rabbitmq]\r\nhost = a\rb\r\n", "ab"},
      {"[rabbitmq]\nhost = x\nhost =\n", ""},
      {"[rabbitmq]\nhost = x\nhost = ; nothing\n", ""},
      {"  [ rabbitmq ]  \n\t host\t=\tbroker\t\n", "broker"},
      {"[rabbitmq]\nhost = first\nhost = second\n", "second"},
      {"[rabbitmq]\nhost = a\n[prefetch]\ncount = 1\n[RabbitMq]\nqueue = q\n", "a"},
      {"[rabbitmq]\nhost = \xc3\xa9t\xc3\xa9\n", "\xc3\xa9t\xc3\xa9"},
      {"[rabbitmq]\nhost=a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed(c.text)->RabbitMq.Host, c.want) << c.text;
  }
}

TEST(ReaderSyntaxTest, SectionsMergeAndNamesIgnoreCase) {
  auto cfg = Parsed(
      "[RABBITMQ]\nHOST = h\n[prefetch]\nCount = 0x1F\n[RabbitMQ]\nqUeUe = q\n"
      // The long s folds onto "s" and the Kelvin sign onto "k", as Go's EqualFold has it.
      "[queue\xc5\xbf" "ettings]\nrouting\xe2\x84\xaa" "ey = r\ndurable = off\n");
  EXPECT_EQ(cfg->RabbitMq.Host, "h");
  EXPECT_EQ(cfg->RabbitMq.Queue, "q");
  EXPECT_EQ(cfg->Prefetch.Count, 31);
  EXPECT_EQ(cfg->QueueSettings.Routingkey, std::vector<std::string>{"r"});
  EXPECT_FALSE(cfg->QueueSettings.Durable);
}

TEST(ReaderValueTest, Booleans) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true},  {"YES", true},   {"On", true},    {"1", true},   {"\"tRuE\"", true},
      {"false", false}, {"No", false},  {"OFF", false},  {"0", false},
  };
  for (const auto& [value, want] : cases) {
    auto cfg = Parsed("[prefetch]\nglobal = " + std::string(want ? "no" : "yes") +
                      "\nglobal = " + value + "\n");
    EXPECT_EQ(cfg->Prefetch.Global, want) << value;
  }
  // A name alone is true, even where the default is true and after a false.
  EXPECT_TRUE(Parsed("[prefetch]\nglobal\n")->Prefetch.Global);
  EXPECT_TRUE(Parsed("[queuesettings]\ndurable = false\ndurable\n")->QueueSettings.Durable);
}

TEST(ReaderValueTest, Integers) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-1", -1},
      {"007", 7},
      {"09", 9},  // leading zeros do not make it octal
      {"-0012", -12},
      {"\" 7 \"", 7},
      {"0x1F", 31},
      {"0xff", 255},
      {"-0x10", -16},
      {"0x_1_0", 16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
      {"\"12\t\"", 12},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(Parsed("[rabbitmq]\nonfailure = " + value + "\n")->RabbitMq.Onfailure, want)
        << value;
  }
}

TEST(ReaderValueTest, RoutingKeysCollectAndReset) {
  auto cfg = Parsed(
      "[queuesettings]\nroutingkey = a\nRoutingKey = \"<empty>\"\nroutingkey = b\n");
  EXPECT_EQ(cfg->QueueSettings.Routingkey, (std::vector<std::string>{"a", "<empty>", "b"}));
  EXPECT_EQ(cfg->RoutingKeys(), (std::vector<std::string>{"a", "", "b"}));

  cfg = Parsed("[queuesettings]\nroutingkey = a\nroutingkey = b\nroutingkey\nroutingkey = c\n");
  EXPECT_EQ(cfg->RoutingKeys(), std::vector<std::string>{"c"});

  cfg = Parsed("[queuesettings]\nroutingkey = a\n[queuesettings]\nroutingkey\n");
  EXPECT_TRUE(cfg->QueueSettings.Routingkey.empty());
  EXPECT_EQ(cfg->RoutingKeys(), std::vector<std::string>{""});

  // An empty value is a key of its own, not a reset.
  cfg = Parsed("[queuesettings]\nroutingkey = a\nroutingkey =\n");
  EXPECT_EQ(cfg->RoutingKeys(), (std::vector<std::string>{"a", ""}));
}

TEST(ReaderValueTest, EmptyAndCommentOnlyTextsGiveDefaults) {
  for (std::string_view text : {"", "\n\n", "; nothing\n# here\n", "  \t\r\n"}) {
    auto cfg = Parsed(text);
    EXPECT_TRUE(cfg->QueueSettings.Durable) << text;
    EXPECT_TRUE(cfg->RabbitMq.AmqpUrl.empty()) << text;
    EXPECT_EQ(cfg->Prefetch.Count, 0) << text;
    EXPECT_TRUE(cfg->QueueSettings.Routingkey.empty()) << text;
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
  const auto& r = cfg->RabbitMq;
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
  EXPECT_EQ(cfg->Prefetch.Count, 7);
  EXPECT_TRUE(cfg->Prefetch.Global);
  const auto& q = cfg->QueueSettings;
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
  EXPECT_EQ(cfg->Exchange.Name, "ex");
  EXPECT_TRUE(cfg->Exchange.Autodelete);
  EXPECT_EQ(cfg->Exchange.Type, "topic");
  EXPECT_TRUE(cfg->Exchange.Durable);
  EXPECT_EQ(cfg->Logs.Error, "/tmp/e.log");
  EXPECT_EQ(cfg->Logs.Info, "/tmp/i.log");
  EXPECT_TRUE(cfg->Logs.NoDateTime);
  EXPECT_TRUE(cfg->Logs.Verbose);
}

}  // namespace
}  // namespace skelvar::consumer_config
