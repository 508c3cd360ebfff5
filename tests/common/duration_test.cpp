/*
 * Checks the Go-style duration parser and formatter and the Go-style base-0 integer parser against
 * Go's results and messages: accepted syntax with signs, fractions, both micro spellings and the
 * int64 limits, rejections with exact error texts, formatting from nanoseconds into the largest
 * fitting units, round trips, and integer prefixes, underscores and overflow.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace skelvar {
namespace {

using std::chrono::nanoseconds;

// Nanoseconds per second, the unit the expected values are written in.
constexpr int64_t kSec = 1000000000;

// The int64 ends are reached exactly: 2562047h is 9223369200 s, plus 47m16s gives 9223372036 s,
// and .854775807 adds the last nanoseconds to reach 9223372036854775807; the most negative count
// parses though its magnitude alone does not fit.
TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1s", kSec},
      {"1m30s", 90 * kSec},
      {"168h", 168 * 3600 * kSec},
      {"1h1m1s", 3661 * kSec},
      {"300ms", 300000000},
      {"2us", 2000},
      {"2\xC2\xB5s", 2000},  // micro sign
      {"2\xCE\xBCs", 2000},  // Greek mu
      {"7ns", 7},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"5.s", 5 * kSec},
      {"-1.5h", -5400 * kSec},
      {"+10m", 600 * kSec},
      {"1.0000000001s", kSec},  // below a nanosecond is cut off
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want) << c.text;
  }
}

// Each message quotes the whole input; a bare nonzero number lacks a unit, and an unknown unit is
// everything between the number and what follows ("1 s" gives " s"), with bytes and quotes escaped
// as Go quotes them.
TEST(ParseDuration, RejectsWithGoMessages) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"3\xC3\xA9s", R"(time: unknown unit "\xc3\xa9s" in duration "3\xc3\xa9s")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    // The streamed count is read only when the assertion fails, that is, when parsing succeeded.
    ASSERT_FALSE(d.ok()) << c.text << " gave " << d->count();
    EXPECT_EQ(d.error().text(), c.want) << c.text;
  }
}

// Below a second the largest fitting unit among ns, µs (with the micro sign) and ms is used with a
// trimmed fraction; from a second up the form is hours, minutes and seconds, so 3600 s keeps its
// 0m0s.
TEST(FormatDuration, MatchesGoString) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1000000, "1ms"},
      {300000000, "300ms"},
      {1200000, "1.2ms"},
      {kSec, "1s"},
      {1500000000, "1.5s"},
      {90 * kSec, "1m30s"},
      {3600 * kSec, "1h0m0s"},
      {168 * 3600 * kSec, "168h0m0s"},
      {-5400 * kSec, "-1h30m0s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

// Formatting then parsing returns the same count, including the int64 maximum, whose text needs
// all nine fraction digits.
TEST(FormatDuration, RoundTripsThroughParse) {
  for (int64_t ns : {int64_t{1}, int64_t{1234}, int64_t{987654321}, 3661 * kSec + 5, -42 * kSec,
                     std::numeric_limits<int64_t>::max()}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.ok()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

// Base 0 takes the base from the prefix: 0x hex, 0o or a bare leading 0 octal, 0b binary; an
// underscore is allowed between digits or after a prefix, so "0x_1f" passes while "1__0", "_1" and
// the octal "08" fail.
TEST(ParseGoInt, BaseZeroRulesAndMessages) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
    const char* error;
  } cases[] = {
      {"100", true, 100, ""},
      {"-5", true, -5, ""},
      {"+7", true, 7, ""},
      {"0", true, 0, ""},
      {"0x1F", true, 31, ""},
      {"0o17", true, 15, ""},
      {"017", true, 15, ""},
      {"0b101", true, 5, ""},
      {"1_000", true, 1000, ""},
      {"0x_1f", true, 31, ""},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), ""},
      {"", false, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"abc", false, 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"1.5", false, 0, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"08", false, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", false, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"1__0", false, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_1", false, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"-", false, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"9223372036854775808", false, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", false, 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", false, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
  };
  // A value past either int64 end reports out of range rather than invalid syntax, however many
  // digits it has.
  for (const Case& c : cases) {
    auto v = ParseGoInt(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    // The value and the text are compared only when ok matches, so a wrong ok is reported once
    // without reading a value or error that is absent.
    if (c.ok && v.ok()) {
      EXPECT_EQ(*v, c.want) << c.text;
    }
    if (!c.ok && !v.ok()) {
      EXPECT_EQ(v.error().text(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace skelvar
