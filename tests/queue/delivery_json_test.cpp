/*
 * Checks the JSON text that PropertiesJson, InfoJson and WriteFieldValueJson produce for message
 * properties, delivery info and header field values, comparing it byte for byte. FixedZone sets TZ
 * for the length of one test so that timestamps render in a known zone, then puts TZ back. The
 * cases cover empty and filled records, every header field type with its key order and escaping,
 * and the inputs that must make the writers fail: non-finite floats at any depth and timestamps
 * past year 9999.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>

#include "common/json.h"
#include "queue/delivery.h"
#include "support/python_probe.h"

namespace skelvar::queue {
namespace {

// A fixed zone two hours east of UTC, without tzdata: shows that times are local.
class FixedZone {
 public:
  // Saves TZ before overwriting it. had_ tells an unset TZ apart from one set to an empty string,
  // so the destructor can restore either state exactly.
  explicit FixedZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    had_ = getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ. Without it, local-time conversions could keep using the
    // earlier zone.
    tzset();
  }
  ~FixedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(DeliveryJsonTest, EmptyPropertiesAndInfo) {
  FixedZone zone("XYZ-2");
  Properties p;
  auto json = PropertiesJson(p);
  ASSERT_TRUE(json.ok()) << json.error().text();
  // An unset Timestamp prints as the zero time with Z even under XYZ-2. An assigned 0 instead
  // prints as the epoch in local time, as the next test shows.
  EXPECT_EQ(*json, R"({"application_headers":null,"content_type":"","content_encoding":"",)"
                   R"("delivery_mode":0,"priority":0,"correlation_id":"","reply_to":"",)"
                   R"("expiration":"","message_id":"","timestamp":"0001-01-01T00:00:00Z",)"
                   R"("type":"","user_id":"","app_id":""})");
  auto info = InfoJson(Info{});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info, R"({"message_count":0,"consumer_tag":"","delivery_tag":0,"redelivered":false,)"
                   R"("exchange":"","routing_key":""})");
}

TEST(DeliveryJsonTest, FilledRecords) {
  FixedZone zone("XYZ-2");
  Properties p;
  p.Headers = FieldTable{};
  p.ContentType = "text/plain";
  p.ContentEncoding = "gzip";
  p.DeliveryMode = 2;
  p.Priority = 9;
  p.CorrelationID = "c<1>";
  p.ReplyTo = "replies";
  p.Expiration = "60000";
  p.MessageID = "m-1";
  p.Timestamp = 0;  // the epoch, not the zero time
  p.Type = "t";
  p.UserID = "guest";
  p.AppID = "app";
  auto json = PropertiesJson(p);
  ASSERT_TRUE(json.ok()) << json.error().text();
  EXPECT_EQ(
      *json,
      R"({"application_headers":{},"content_type":"text/plain","content_encoding":"gzip",)"
      R"("delivery_mode":2,"priority":9,"correlation_id":"c\u003c1\u003e","reply_to":"replies",)"
      R"("expiration":"60000","message_id":"m-1","timestamp":"1970-01-01T02:00:00+02:00",)"
      R"("type":"t","user_id":"guest","app_id":"app"})");

  // The largest uint64 delivery tag must print with every digit, not rounded as a double would
  // round it.
  Info info{0, "ctag-x-1@h", 18446744073709551615ULL, true, "ex", "rk"};
  EXPECT_EQ(*InfoJson(info),
            R"({"message_count":0,"consumer_tag":"ctag-x-1@h","delivery_tag":18446744073709551615,)"
            R"("redelivered":true,"exchange":"ex","routing_key":"rk"})");
}

TEST(DeliveryJsonTest, EveryHeaderFieldType) {
  FixedZone zone("UTC0");
  // An empty key, at the top and nested, is a key like any other.
  FieldTable nested{{"inner", int32_t{-5}}, {"", FieldTable{{"", "e"}}}};
  // Keys are written sorted by their bytes. The empty key comes first, upper case comes before
  // lower case, and the two-byte key comes last because its first byte is above any ASCII byte.
  FieldTable headers{
      {"t", true},
      {"b", uint8_t{255}},
      {"s", int16_t{-32768}},
      {"I", int32_t{2147483647}},
      {"l", int64_t{-9223372036854775807LL - 1}},
      {"f", 0.1f},
      {"d", 1e-7},
      {"D", FieldValue::Decimal{2, -12345}},
      {"S", "a&b"},
      {"A", FieldValue::Array{int32_t{1}, "two", FieldValue::Array{}, FieldValue::Void{}}},
      {"T", FieldValue::Timestamp{1700000000}},
      {"F", nested},
      {"V", FieldValue::Void{}},
      {"x", FieldValue::Bytes{std::string("\x00\xff\x10", 3)}},
      {"Z", FieldValue::Bytes{}},
      {"\xc3\xa9", "key order is by bytes"},
      {"", int32_t{0}},
  };
  JsonWriter w;
  ASSERT_FALSE(WriteFieldValueJson(w, FieldValue(headers)));
  auto json = w.Finish();
  ASSERT_TRUE(json.ok());
  // The float 0.1f prints as 0.1, not as its widened double value, and 1e-7 keeps its exponent
  // form. A Decimal becomes an object with Scale and Value, and a Void becomes null.
  EXPECT_EQ(*json, R"({"":0,"A":[1,"two",[],null],"D":{"Scale":2,"Value":-12345},)"
                   R"("F":{"":{"":"e"},"inner":-5},)"
                   R"("I":2147483647,"S":"a\u0026b","T":"2023-11-14T22:13:20Z","V":null,"Z":"",)"
                   R"("b":255,"d":1e-7,"f":0.1,"l":-9223372036854775808,"s":-32768,"t":true,)"
                   R"("x":"AP8Q","é":"key order is by bytes"})");
  // The 34 bytes are made of fifteen one-byte keys, each after a comma (30), then a comma and the
  // two-byte key (3), then the bar. The leading comma follows the empty key.
  EXPECT_EQ(skelvar::testing::JsonProbe(*json).substr(0, 34), ",A,D,F,I,S,T,V,Z,b,d,f,l,s,t,x,é|");
}

TEST(DeliveryJsonTest, ValuesJsonCannotHoldAreErrors) {
  const FieldValue bad[] = {
      std::nan(""),
      std::numeric_limits<float>::infinity(),
      FieldValue::Array{int32_t{1}, -std::numeric_limits<double>::infinity()},
      FieldTable{{"deep", FieldTable{{"nan", std::nanf("")}}}},
      FieldValue::Timestamp{253402300800LL},  // year 10000
  };
  // Each bad value is put under a header, so PropertiesJson itself, not only the field writer,
  // must report the failure.
  for (const auto& value : bad) {
    Properties p;
    p.Headers = FieldTable{{"h", value}};
    EXPECT_FALSE(PropertiesJson(p).ok());
  }
  Properties late;
  late.Timestamp = 253402300800LL;
  EXPECT_FALSE(PropertiesJson(late).ok());
  // The last second of 9999 in UTC, moved back 14 hours, stays in 9999 even when shown in a zone
  // 14 hours east.
  late.Timestamp = 253402300799LL - 14 * 3600;  // still 9999 in any zone
  EXPECT_TRUE(PropertiesJson(late).ok());
}

}  // namespace
}  // namespace skelvar::queue
