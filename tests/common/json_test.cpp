/*
 * Checks the JSON helpers against Go's encoding: string escaping of quotes, control bytes,
 * HTML-sensitive characters, the line and paragraph separators and invalid UTF-8; float64 and
 * float32 formatting with each type's shortest digits; NaN and infinity errors that stick in a
 * JsonWriter; and comma and key placement in nested containers.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace skelvar {
namespace {

struct StringCase {
  std::string_view in;
  std::string_view want;
};

TEST(JsonStringTest, EscapesLikeGo) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},        // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << testing::PrintToString(std::string(c.in));
  }
}

// Plain decimal is used from 1e-6 up to below 1e21 and exponent form outside that, with no leading
// zeros in the exponent and '+' on a positive one.
TEST(JsonFloatTest, Float64FormsLikeGo) {
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {100, "100"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    // The append functions return an error that is false on success.
    ASSERT_FALSE(AppendJsonFloat64(out, in)) << want;
    EXPECT_EQ(out, want);
  }
}

// Float32 prints the shortest digits that round-trip as a float, so 0.1f gives 0.1 rather than the
// digits of its widening to double.
TEST(JsonFloatTest, Float32UsesItsOwnShortestDigits) {
  const std::pair<float, std::string_view> cases[] = {
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {16777216.0f, "16777216"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {1e21f, "1e+21"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    ASSERT_FALSE(AppendJsonFloat32(out, in)) << want;
    EXPECT_EQ(out, want);
  }
}

TEST(JsonFloatTest, NanAndInfinitiesAreErrors) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    std::string out;
    EXPECT_TRUE(AppendJsonFloat64(out, v));
    EXPECT_TRUE(AppendJsonFloat32(out, static_cast<float>(v)));
  }
  JsonWriter w;
  w.BeginArray();
  w.Int(1);
  EXPECT_TRUE(w.Float64(std::nan("")));
  w.Int(2);  // the failure sticks whatever follows
  w.EndArray();
  auto doc = w.Finish();
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().text().find("NaN"), std::string::npos) << doc.error().text();
}

// Commas go between elements at every depth and never after a key; keys are escaped like strings,
// Raw text goes in unescaped, and the largest uint64 prints in full.
TEST(JsonWriterTest, PlacesCommasAndKeysInNestedContainers) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.Int(-1);
  w.Key("b");
  w.BeginArray();
  w.EndArray();
  w.Key("c");
  w.BeginArray();
  w.Uint(18446744073709551615ULL);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginObject();
  w.Key("x<");
  w.String("y");
  w.Key("");
  w.String("");
  w.EndObject();
  w.EndArray();
  w.Key("d");
  w.Raw(R"({"r":1})");
  w.Key("e");
  ASSERT_FALSE(w.Float32(0.5f));
  w.EndObject();
  auto doc = w.Finish();
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(*doc, R"({"a":-1,"b":[],"c":[18446744073709551615,true,null,{},{"x\u003c":"y","":""}],)"
                  R"("d":{"r":1},"e":0.5})");
}

}  // namespace
}  // namespace skelvar
