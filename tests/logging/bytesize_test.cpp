#include "logging/bytesize.h"

#include <gtest/gtest.h>

#include <string>

namespace skelvar::log {
namespace {

struct SizeCase {
  std::string text;
  uint64_t bytes;
};

TEST(ParseByteSize, AcceptsEveryUnitAndNumberForm) {
  constexpr uint64_t kE18 = 1000000000000000000ULL;
  const SizeCase cases[] = {
      // The settings' default and its neighbours: decimal units are powers of ten.
      {"10MB", 10000000},
      {"10 mb", 10000000},
      {"10 MiB", 10485760},
      {"10MiB", 10485760},
      {"1.5 GB", 1500000000},
      {"1,000kb", 1000000},
      {"512", 512},
      {"0", 0},
      // Every unit, both spellings, any letter case.
      {"3", 3},
      {"3b", 3},
      {"3B", 3},
      {"3k", 3000},
      {"3kb", 3000},
      {"3KB", 3000},
      {"3ki", 3072},
      {"3KiB", 3072},
      {"3m", 3000000},
      {"3mi", 3145728},
      {"3mib", 3145728},
      {"3g", 3000000000ULL},
      {"3gb", 3000000000ULL},
      {"3gi", 3ULL << 30},
      {"3gib", 3ULL << 30},
      {"3t", 3000000000000ULL},
      {"3tb", 3000000000000ULL},
      {"3ti", 3ULL << 40},
      {"3tib", 3ULL << 40},
      {"3p", 3000000000000000ULL},
      {"3pb", 3000000000000000ULL},
      {"3pi", 3ULL << 50},
      {"3pib", 3ULL << 50},
      {"3e", 3 * kE18},
      {"3eb", 3 * kE18},
      {"3ei", 3ULL << 60},
      {"3eib", 3ULL << 60},
      // Blanks around the unit, including a no-break space and a tab.
      {"7  kb  ", 7000},
      {"7\tKB", 7000},
      {"7\xc2\xa0kb", 7000},
      // Number forms: a fraction, a bare point on either side, commas anywhere in the run.
      {".5kb", 500},
      {"5.kb", 5000},
      {"1,2,3", 123},
      {"0001kb", 1000},
      // The fraction of a byte is cut off, and the arithmetic is exact: a binary
      // floating point product would give 1004 for 1.005kb.
      {"1.005kb", 1005},
      {"0.29kb", 290},
      {"1.9999", 1},
      {"0.0009kb", 0},
      {"1.5ki", 1536},
      {"0.000000000000000000001ei", 0},
      // The largest size there is, and fractions just under 2^64.
      {"18446744073709551615", 18446744073709551615ULL},
      {"15.99999999999999999ei", 18446744073709551604ULL},
      {"18.446744073709551615eb", 18446744073709551615ULL},
  };
  for (const SizeCase& c : cases) {
    Result<uint64_t> got = ParseByteSize(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseByteSize, RejectsWithTheExactMessage) {
  const ErrorCase cases[] = {
      // No number at all.
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"ten", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {" 10MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"-1kb", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      // A malformed number, shown after the commas are dropped.
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {",", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"1.2.3kb", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"1,0.0.1", R"(strconv.ParseFloat: parsing "10.0.1": invalid syntax)"},
      // Unknown units come back lower-cased and trimmed.
      {"10 XB", "unhandled size name: xb"},
      {"10 KIBB ", "unhandled size name: kibb"},
      {"1e3", "unhandled size name: e3"},
      {"10 k b", "unhandled size name: k b"},
      {"10bytes", "unhandled size name: bytes"},
      {"1_000", "unhandled size name: _000"},
      // 2^64 bytes or more; the message carries the whole text.
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"16EiB", "too large: 16EiB"},
      {"16 ei", "too large: 16 ei"},
      {"18.446744073709551616eb", "too large: 18.446744073709551616eb"},
      {"99999999999999999999999999999999999999999kb",
       "too large: 99999999999999999999999999999999999999999kb"},
      {"20000000 tb", "too large: 20000000 tb"},
  };
  for (const ErrorCase& c : cases) {
    Result<uint64_t> got = ParseByteSize(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " gave " << (got.ok() ? *got : 0);
    EXPECT_EQ(got.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace skelvar::log
