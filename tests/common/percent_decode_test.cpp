#include "common/percent_decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace skelvar {
namespace {

using std::string_view_literals::operator""sv;

// Each hook names itself and what it was given, so a case shows which hook refused and with
// which argument.
Error Malformed(std::string_view escape) { return Error::New(fmt::format("malformed {}", escape)); }

// Refuses escaped ASCII but "%25", and a literal space: the shape of a URL host's rules.
PercentDecodeRules Strict() {
  return {
      .malformed = Malformed,
      .escaped =
          [](std::string_view escape, unsigned char byte) {
            if (byte < 0x80 && escape != "%25")
              return Error::New(fmt::format("escaped {} {:#x}", escape, byte));
            return Error();
          },
      .literal =
          [](char c) { return c == ' ' ? Error::New(fmt::format("literal '{}'", c)) : Error(); }};
}

TEST(PercentDecode, DecodesEscapesAndGivesTheCallersErrors) {
  struct Case {
    std::string_view text;
    bool strict;
    std::string_view want;   // the decoded text, when `error` is empty
    std::string_view error;  // the error text the rules built
  };
  const Case cases[] = {
      {"", false, "", ""},
      {"/plain/path", false, "/plain/path", ""},
      {"%41%62", false, "Ab", ""},
      {"%7e%7E", false, "~~", ""},  // either case of hex digit
      {"a%2Fb", false, "a/b", ""},
      {"%00%ff", false, "\0\xff"sv, ""},
      {"%2541", false, "%41", ""},  // decoded once, not twice
      {"100%", false, "", "malformed %"},
      {"%4", false, "", "malformed %4"},
      {"%zz", false, "", "malformed %zz"},
      {"%4g", false, "", "malformed %4g"},
      {"%g4", false, "", "malformed %g4"},
      {"%%41", false, "", "malformed %%4"},
      {"%41%4", false, "", "malformed %4"},  // the first bad escape, after a good one
      {"a b", false, "a b", ""},
      // With rules that refuse some bytes.
      {"h\xc3\xa9", true, "h\xc3\xa9", ""},
      {"%c3%a9", true, "\xc3\xa9", ""},
      {"%25", true, "%", ""},
      {"%41", true, "", "escaped %41 0x41"},
      {"%7F", true, "", "escaped %7F 0x7f"},
      {"a b", true, "", "literal ' '"},
      {"%e2%20", true, "", "escaped %20 0x20"},  // an escaped space is asked as an escape
      {"a b%zz", true, "", "literal ' '"},       // the first fault in the text wins
      {"%zz a", true, "", "malformed %zz"},
      {"%c3%4", true, "", "malformed %4"},
  };
  for (const Case& c : cases) {
    Result<std::string> got =
        PercentDecode(c.text, c.strict ? Strict() : PercentDecodeRules{.malformed = Malformed});
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
  }
}

// The caller's error comes back as it was built: its kind and cause too, not only its text.
TEST(PercentDecode, ReturnsTheCallersErrorWhole) {
  Error cause = Error::New("cause");
  auto malformed = [&](std::string_view) { return Error::Wrap("bad", cause, ErrorKind::kAmqp); };
  Result<std::string> got = PercentDecode("%x", {.malformed = malformed});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::kAmqp);
  EXPECT_EQ(got.error().cause().text(), "cause");
}

}  // namespace
}  // namespace skelvar
