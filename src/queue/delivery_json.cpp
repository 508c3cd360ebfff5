/*
 * Writes the delivery records as compact JSON, using the member names and value forms that Go's
 * encoder gives them. WritePropertiesJson and WriteInfoJson write their keys in a fixed order.
 * Header values go through WriteFieldValueJson, which visits the variant with ValueWriter and
 * recurses through WriteTable and arrays. A value JSON cannot hold calls out.Fail and returns the
 * error at once, leaving the open objects unclosed. ToJson turns a whole record into a string or
 * that error.
 */
#include <ctime>

#include "common/base64.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "queue/delivery.h"

namespace skelvar::queue {

namespace {

// Go refuses to marshal a time whose year has more than four digits or is negative.
Error WriteTime(JsonWriter& out, int64_t unix_seconds) {
  // The Go zero time (year 1) skips the range check and is always written.
  if (unix_seconds != kGoZeroTimeUnix) {
    struct tm tm {};
    time_t tt = static_cast<time_t>(unix_seconds);
    // The year is judged in the local time zone, the same zone the text is formatted in, and a
    // failed conversion counts as out of range. Example: a timestamp in year 10000 fails.
    if (localtime_r(&tt, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
      Error err = Error::New("Time.MarshalJSON: year outside of range [0,9999]");
      out.Fail(err);
      return err;
    }
  }
  out.String(FormatRFC3339Local(unix_seconds));
  return Error();
}

Error WriteTable(JsonWriter& out, const FieldTable& table) {
  out.BeginObject();
  // The map is ordered, so members come out sorted by the bytes of their keys.
  for (const auto& [key, value] : table) {
    out.Key(key);
    if (Error err = WriteFieldValueJson(out, value)) return err;
  }
  out.EndObject();
  return Error();
}

struct ValueWriter {
  JsonWriter& out;
  Error operator()(const FieldValue::Void&) const {
    out.Null();
    return Error();
  }
  Error operator()(bool v) const {
    out.Bool(v);
    return Error();
  }
  // Octets are written as numbers, not as characters.
  Error operator()(uint8_t v) const {
    out.Uint(v);
    return Error();
  }
  Error operator()(int16_t v) const {
    out.Int(v);
    return Error();
  }
  Error operator()(int32_t v) const {
    out.Int(v);
    return Error();
  }
  Error operator()(int64_t v) const {
    out.Int(v);
    return Error();
  }
  // Float32 and Float64 return the error for a NaN or an infinity.
  Error operator()(float v) const { return out.Float32(v); }
  Error operator()(double v) const { return out.Float64(v); }
  // A decimal is written unscaled as an object: 1.23 with scale 2 becomes {"Scale":2,"Value":123}.
  Error operator()(const FieldValue::Decimal& v) const {
    out.BeginObject();
    out.Key("Scale");
    out.Uint(v.scale);
    out.Key("Value");
    out.Int(v.value);
    out.EndObject();
    return Error();
  }
  Error operator()(const std::string& v) const {
    out.String(v);
    return Error();
  }
  Error operator()(const FieldValue::Array& v) const {
    out.BeginArray();
    for (const auto& item : v) {
      if (Error err = WriteFieldValueJson(out, item)) return err;
    }
    out.EndArray();
    return Error();
  }
  Error operator()(const FieldValue::Timestamp& v) const { return WriteTime(out, v.unix_seconds); }
  Error operator()(const FieldTable& v) const { return WriteTable(out, v); }
  Error operator()(const FieldValue::Bytes& v) const {
    // Byte arrays become base64 text, while strings are written as they are.
    out.String(Base64Encode(v.data));
    return Error();
  }
  Error operator()(const FieldValue::TooDeep&) const {
    // Fails the whole record, as a NaN does, so the message's metadata cannot be written.
    Error err = Error::New(
        fmt::format("json: header values nested deeper than {} levels", kMaxFieldNesting));
    out.Fail(err);
    return err;
  }
};

template <typename Record>
Result<std::string> ToJson(const Record& record, Error (*write)(JsonWriter&, const Record&)) {
  JsonWriter out;
  // On failure the half-written output is dropped together with the writer.
  if (Error err = write(out, record)) return err;
  return out.Finish();
}

}  // namespace

Error WriteFieldValueJson(JsonWriter& out, const FieldValue& value) {
  return std::visit(ValueWriter{out}, value.value);
}

Error WritePropertiesJson(JsonWriter& out, const Properties& p) {
  out.BeginObject();
  out.Key("application_headers");
  if (p.Headers) {
    if (Error err = WriteTable(out, *p.Headers)) return err;
  } else {
    out.Null();
  }
  out.Key("content_type");
  out.String(p.ContentType);
  out.Key("content_encoding");
  out.String(p.ContentEncoding);
  out.Key("delivery_mode");
  out.Uint(p.DeliveryMode);
  out.Key("priority");
  out.Uint(p.Priority);
  out.Key("correlation_id");
  out.String(p.CorrelationID);
  out.Key("reply_to");
  out.String(p.ReplyTo);
  out.Key("expiration");
  out.String(p.Expiration);
  out.Key("message_id");
  out.String(p.MessageID);
  out.Key("timestamp");
  // Always written: an absent timestamp appears as the Go zero time, not as null.
  if (Error err = WriteTime(out, p.Timestamp)) return err;
  out.Key("type");
  out.String(p.Type);
  out.Key("user_id");
  out.String(p.UserID);
  out.Key("app_id");
  out.String(p.AppID);
  out.EndObject();
  return Error();
}

Error WriteInfoJson(JsonWriter& out, const Info& info) {
  out.BeginObject();
  out.Key("message_count");
  // Never fails, because Info holds only texts, integers and a bool.
  out.Uint(info.MessageCount);
  out.Key("consumer_tag");
  out.String(info.ConsumerTag);
  out.Key("delivery_tag");
  out.Uint(info.DeliveryTag);
  out.Key("redelivered");
  out.Bool(info.Redelivered);
  out.Key("exchange");
  out.String(info.Exchange);
  out.Key("routing_key");
  out.String(info.RoutingKey);
  out.EndObject();
  return Error();
}

Result<std::string> PropertiesJson(const Properties& properties) {
  return ToJson(properties, &WritePropertiesJson);
}

Result<std::string> InfoJson(const Info& info) { return ToJson(info, &WriteInfoJson); }

}  // namespace skelvar::queue
