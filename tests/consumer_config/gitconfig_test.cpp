// The git-config reader under the consumer configuration: syntax, quotes and escapes, every
// syntax error text with its position, and the conversion of booleans and integers.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "consumer_config/config.h"
#include "consumer_config/config_test_peer.h"

namespace skelvar::consumer_config {
namespace {

using Peer = ConfigTestPeer;

// The error text of a load that must fail.
std::string ErrorOf(std::string_view text) {
  // Helper for loads that must fail. EXPECT_FALSE records a failure but lets the test go on, so a
  // value is still needed: "<accepted>" then fails the caller's comparison with a readable text,
  // and error() is only read when the load really failed.
  auto result = CreateFromString(text);
  EXPECT_FALSE(result.ok()) << "accepted: " << text;
  return result.ok() ? std::string("<accepted>") : result.error().text();
}

// Counterpart for loads that must succeed. The streamed error text is only evaluated when the
// check fails. A refused text yields a default Config rather than an empty pointer, so callers can
// dereference it and then also report a value mismatch.
std::shared_ptr<Config> Parsed(std::string_view text) {
  auto result = CreateFromString(text);
  EXPECT_TRUE(result.ok()) << text << "\n -> " << result.error().text();
  return result.ok() ? *result : std::make_shared<Config>();
}

// The name becomes the gtest instance name through the lambda at the end of the instantiation, so
// it must be a valid identifier: letters, digits and underscores only.
struct ErrorCase {
  std::string name;
  std::string text;
  std::string want;
};

// gtest finds this by argument-dependent lookup and prints only the name, so the raw bytes and
// NULs in text never reach the test output.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SyntaxErrorTest : public testing::TestWithParam<ErrorCase> {};

// The whole message must match, including the "line:column: " prefix and any "(and N more errors)"
// count of further errors.
TEST_P(SyntaxErrorTest, MessageAndPosition) {
  EXPECT_EQ(ErrorOf(GetParam().text), GetParam().want);
}

// Positions are 1-based lines and byte columns. For "[rabbitmq\n", '[' is column 1, the name takes
// columns 2 to 9, and the cut header is reported at column 10. Cases with NUL pass an explicit
// length, because a plain literal would end at the first NUL. For example, "[rabbitmq]\n" is 11
// bytes and "host = a\0b\n" is 11 more, giving 22, with the NUL at 2:9.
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
        ErrorCase{"WordAfterSubsection", "[rabbitmq \"sub\" x]\n", "1:17: expected right bracket"},
        ErrorCase{"EmptySubsection", "[rabbitmq \"\"]\n", "1:11: empty subsection name"},
        ErrorCase{"NameThenValueWithoutEquals", "[rabbitmq]\nhost broker\n", "2:6: expected '='"},
        ErrorCase{"VariableOnHeaderLine", "[rabbitmq] host = a\n",
                  "1:12: expected EOL, EOF, or comment"},
        // The header check comes before the illegal "_" is looked at.
        ErrorCase{"IllegalAfterHeader", "[rabbitmq] _\n", "1:12: expected EOL, EOF, or comment"},
        ErrorCase{"UnderscoreInKey", "[queuesettings]\ndead_letter_exchange = x\n",
                  "2:5: illegal character U+005F '_'"},
        ErrorCase{"DotInSectionName", "[rabbit.mq]\n", "1:8: illegal character U+002E '.'"},
        ErrorCase{"DigitStartsKey", "[rabbitmq]\n1host = a\n", "2:1: illegal character U+0031 '1'"},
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
        ErrorCase{"NulAfterName", std::string("[rabbitmq]\nx\0", 13), "2:2: illegal character NUL"},
        ErrorCase{"TwoNulsInOneValue", std::string("[rabbitmq]\nhost = \0\0", 20),
                  "2:8: illegal character NUL (and 1 more errors)"},
        ErrorCase{"InvalidUtf8InValue", "[rabbitmq]\nhost = \xff\n", "2:8: illegal UTF-8 encoding"},
        ErrorCase{"EncodedSurrogate", "[rabbitmq]\nhost = \xed\xa0\x80\n",
                  "2:8: illegal UTF-8 encoding (and 2 more errors)"},
        ErrorCase{"InvalidUtf8AsToken", "[rabbitmq]\n\xc3\n", "2:1: illegal UTF-8 encoding"},
        ErrorCase{"ManyErrorsCounted", "[rabbitmq]\nhost = " + std::string(1000, '\xff'),
                  "2:8: illegal UTF-8 encoding (and 999 more errors)"},
        ErrorCase{"UnterminatedValue", "[rabbitmq]\nhost = \"abc\nqueue = q\n",
                  "2:8: string not terminated"},
        ErrorCase{"UnterminatedValueAtEnd", "[rabbitmq]\nhost = x\"abc",
                  "2:8: string not terminated"},
        ErrorCase{"UnterminatedSubsection", "[rabbitmq \"sub\n", "1:11: string not terminated"},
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

// Covers several rules. A bare ";" or "#" starts a comment even in the middle of a value. Trailing
// blanks are dropped and inner ones kept. Quoted and bare parts join, so a"b c"d gives "ab cd". A
// backslash before a line end continues the value, and a lone "\r" is dropped. A later assignment
// replaces an earlier one, and an empty value gives "". Section names match without regard to
// case, so [RabbitMq] reopens the same section without touching host.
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
  // The host is read straight from the record through the peer, before any accessor interprets it.
  for (const auto& c : cases) {
    EXPECT_EQ(Peer::RabbitMq(*Parsed(c.text)).Host, c.want) << c.text;
  }
}

// Words match without regard to case, and a quoted word counts too.
TEST(ReaderValueTest, Booleans) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true},   {"YES", true}, {"On", true},   {"1", true},  {"\"tRuE\"", true},
      {"false", false}, {"No", false}, {"OFF", false}, {"0", false},
  };
  // Each value follows an assignment of the opposite value to the same key. A pass therefore needs
  // both that the later line overrides and that the value itself was converted, not left at a
  // default. For example, "0" (want false) comes after "global = yes".
  for (const auto& [value, want] : cases) {
    auto cfg = Parsed("[prefetch]\nglobal = " + std::string(want ? "no" : "yes") +
                      "\nglobal = " + value + "\n");
    EXPECT_EQ(Peer::Prefetch(*cfg).Global, want) << value;
  }
  // A name alone is true, even where the default is true and after a false.
  EXPECT_TRUE(Peer::Prefetch(*Parsed("[prefetch]\nglobal\n")).Global);
  // A bare name sets true even after an explicit false.
  EXPECT_TRUE(Peer::QueueSettings(*Parsed("[queuesettings]\ndurable = false\ndurable\n")).Durable);
}

// Decimal takes an optional sign, and leading zeros stay decimal ("09" is 9). Hex takes "0x" with
// an optional sign, and underscores after the prefix are skipped ("0x_1_0" is 16). Blanks and tabs
// inside quotes are trimmed. Both ends of the int64 range are accepted, including INT64_MIN
// written in hex.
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
    // Onfailure is read from the record as an int64, so each expected value is compared at full
    // width.
    EXPECT_EQ(Peer::RabbitMq(*Parsed("[rabbitmq]\nonfailure = " + value + "\n")).Onfailure, want)
        << value;
  }
}

}  // namespace
}  // namespace skelvar::consumer_config
