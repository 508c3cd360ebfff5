#include "common/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace skelvar {
namespace {

using std::string_view_literals::operator""sv;

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

// Expected texts are what Go's strconv.Quote returns (Go 1.21 and later, Unicode 15.0.0).
TEST(GoQuoteTest, MatchesGoStrconvQuote) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul\0esc\x1b"sv, R"("nul\x00esc\x1b")"},
      {"del\x7f", R"("del\x7f")"},
      // Printable non-ASCII text, combining marks and symbols stay as they are.
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // A well-formed U+FFFD is a printable symbol, not a bad byte.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Added in Unicode 15.0: the shaking-face emoji is printable...
      {"\xf0\x9f\xab\xa8", "\"\xf0\x9f\xab\xa8\""},
      // ...and an Egyptian hieroglyph format control is not.
      {"\xf0\x93\x90\xb9", R"("\U00013439")"},
      // Not printable: C1 controls, spaces other than U+0020, format characters,
      // separators, unassigned and private-use code points.
      {"\xc2\x85", R"("\u0085")"},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},
      {"soft\xc2\xad"
       "hyphen",
       R"("soft\u00adhyphen")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbb\xbf"
       "bom",
       R"("\ufeffbom")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Invalid UTF-8: each offending byte in hex, decoding resumes at the next byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe6\x97\xff", R"("\xe6\x97\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoQuote(c.in), c.want) << "input bytes: " << GoQuoteBack(c.in);
  }
}

// Go's fmt %#q: back quotes when strconv.CanBackquote allows, else strconv.Quote.
TEST(GoQuoteTest, BackQuoteFallsBackExactlyWhereGoDoes) {
  const QuoteCase cases[] = {
      {"", "``"},
      {"plain \"text\" \\", "`plain \"text\" \\`"},
      {"tab\tok", "`tab\tok`"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "`\xe6\x97\xa5\xe6\x9c\xac`"},
      // Multi-byte runes other than the byte-order mark are taken as printable.
      {"\xe2\x80\xa8", "`\xe2\x80\xa8`"},
      {"\xef\xbf\xbd", "`\xef\xbf\xbd`"},
      {"back`quote", R"("back`quote")"},
      {"new\nline", R"("new\nline")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoQuoteBack(c.in), c.want) << GoQuote(c.in);
  }
}

// Go's fmt %#U.
TEST(GoQuoteTest, CodePointShowsOnlyPrintableCharacters) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'a', "U+0061 'a'"},   {U' ', "U+0020 ' '"},
      {0, "U+0000"},          {0x7F, "U+007F"},
      {0xA0, "U+00A0"},       {0xE9, "U+00E9 '\xc3\xa9'"},
      {0xFEFF, "U+FEFF"},     {0x1F600, "U+1F600 '\xf0\x9f\x98\x80'"},
      {0x10FFFF, "U+10FFFF"}, {0x110000, "U+110000"},
  };
  for (const auto& [rune, want] : cases) {
    EXPECT_EQ(GoCodePoint(rune), want) << static_cast<uint32_t>(rune);
  }
}

TEST(CharacterClassTest, FollowsUnicodeGeneralCategories) {
  struct Case {
    char32_t rune;
    bool letter, digit, print;
  };
  const Case cases[] = {
      {U'z', true, false, true},       {U'7', false, true, true},
      {U'_', false, false, true},      {U' ', false, false, true},
      {U'\t', false, false, false},    {0xAA, true, false, true},  // feminine ordinal indicator, Lo
      {0x1C5, true, false, true},                                  // titlecase Dz with caron, Lt
      {0x2B0, true, false, true},                                  // modifier letter, Lm
      {0x300, false, false, true},                                 // combining grave accent, Mn
      {0xB2, false, false, true},                                  // superscript two, No, not Nd
      {0x663, false, true, true},                                  // Arabic-Indic three
      {0x2160, false, false, true},                                // Roman numeral one, Nl
      {0x4E00, true, false, true},                                 // CJK ideograph
      {0x11F50, false, true, true},    // Kawi digit zero, new in Unicode 15.0
      {0x11F04, true, false, true},    // Kawi letter, new in Unicode 15.0
      {0x31350, true, false, true},    // CJK extension H, new in Unicode 15.0
      {0xA0, false, false, false},     // no-break space, Zs
      {0x2029, false, false, false},   // paragraph separator, Zp
      {0xD800, false, false, false},   // surrogate
      {0xFFFE, false, false, false},   // non-character
      {0xF0000, false, false, false},  // private use
      {0x110000, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(GoCodePoint(c.rune));
    EXPECT_EQ(IsLetter(c.rune), c.letter);
    EXPECT_EQ(IsDigit(c.rune), c.digit);
    EXPECT_EQ(IsPrint(c.rune), c.print);
  }
}

// strings.TrimSpace: Unicode spaces go, invalid bytes and other separators stay.
TEST(TrimSpaceTest, TrimsWhatGoTrims) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\xA0 10 MiB\xE3\x80\x80\xC2\x85", "10 MiB"},
      {"\xE2\x80\x8A"
       "a b"
       "\xE2\x80\xA8",
       "a b"},
      // U+200B (zero width space) is not White_Space; a stray byte is not a space either.
      {"\xE2\x80\x8B"
       "x ",
       "\xE2\x80\x8B"
       "x"},
      {" \x80 ", "\x80"},
      {"\xC2\xA0\x80", "\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << GoQuote(c.in);
}

}  // namespace
}  // namespace skelvar
