/*
 * Checks the ASCII helpers: case mapping and case-insensitive comparison, character classes, hex
 * digit values, blank trimming, and splitting on a separator or on blanks. Inputs sit at the edges
 * of each class, such as '@', '[', '`' and '{' beside the letters, control bytes, and bytes from
 * 0x80 up. Together they pin down that only ASCII bytes are classified or changed.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace skelvar::ascii {
namespace {

using Words = std::vector<std::string_view>;

// Bytes past ASCII are never letters here, whatever the locale: a UTF-8 name keeps its case.
TEST(AsciiTest, CaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(Lower("Content-Type: ÄB\xC4\x80 Z@[`{"), "content-type: Äb\xC4\x80 z@[`{");
  EXPECT_EQ(Upper("gzip;q=0.5 é"), "GZIP;Q=0.5 é");
  EXPECT_TRUE(EqualFold("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_FALSE(EqualFold("Content-Length", "Content-Lengt"));
  // '@' and '`' sit next to the letters: folding must not map them onto 'A' or 'a'.
  EXPECT_FALSE(EqualFold("@", "`"));
  // UTF-8 Ä and ä differ in a byte above ASCII, so folding keeps them apart.
  EXPECT_FALSE(EqualFold("\xC3\x84", "\xC3\xA4"));
}

TEST(AsciiTest, CharacterClasses) {
  // 0x7f counts as control but not printable; bytes from 0x80 up fall in none of the three
  // classes.
  const struct {
    char c;
    bool upper, control, print;
  } cases[] = {
      {'A', true, false, true},      {'Z', true, false, true},     {'@', false, false, true},
      {'[', false, false, true},     {'a', false, false, true},    {' ', false, false, true},
      {'~', false, false, true},     {'\t', false, true, false},   {'\0', false, true, false},
      {'\x1f', false, true, false},  {'\x7f', false, true, false}, {'\x80', false, false, false},
      {'\xff', false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUpper(c.c), c.upper) << int(c.c);
    EXPECT_EQ(IsControl(c.c), c.control) << int(c.c);
    EXPECT_EQ(IsPrint(c.c), c.print) << int(c.c);
  }
}

TEST(AsciiTest, HexValue) {
  const std::string digits = "0123456789abcdefABCDEF";
  // Both letter cases map to the same values, 10 to 15.
  const int want[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(HexValue(digits[i]), want[i]) << digits[i];
  }
  // 'g' and 'G' follow the hex letters, '/' and ':' flank the digits, and '@' and '`' precede 'A'
  // and 'a'; all give -1.
  for (char c : std::string_view("gG/:@`%\x80 ")) EXPECT_EQ(HexValue(c), -1) << int(c);
}

TEST(AsciiTest, TrimBlanksLeavesOtherWhitespace) {
  // Only spaces and tabs are trimmed, from both ends; blanks inside stay.
  EXPECT_EQ(TrimBlanks(" \t gzip ;q=1\t "), "gzip ;q=1");
  EXPECT_EQ(TrimBlanks("\r\nx\n"), "\r\nx\n");
  EXPECT_EQ(TrimBlanks(" \t "), "");
}

TEST(AsciiTest, SplitKeepsEmptyPieces) {
  const struct {
    std::string_view text;
    Words want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
  };
  // n separators always give n+1 pieces, so empty text yields one empty piece.
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, ','), c.want) << c.text;
}

TEST(AsciiTest, SplitBlanksDropsRunsOfBlanks) {
  const struct {
    std::string_view text;
    Words want;
  } cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"amqp://a/", {"amqp://a/"}},
      {" amqp://a/\t\tamqp://b/  amqp://c/ ", {"amqp://a/", "amqp://b/", "amqp://c/"}},
      // Only spaces and tabs separate: other whitespace is left for the URI parser to refuse.
      {"amqp://a/\namqp://b/ x", {"amqp://a/\namqp://b/", "x"}},
  };
  // Unlike Split, leading, trailing or repeated blanks produce no empty pieces.
  for (const auto& c : cases) EXPECT_EQ(SplitBlanks(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace skelvar::ascii
