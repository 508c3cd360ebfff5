/*
 * Writes a prometheus::MetricFamily in the protobuf wire format and in the protobuf text format by
 * hand. AppendProtoDelimited builds the family message from its name, help, type and one
 * length-delimited sub-message per metric from WireMetric, then puts the message's varint length
 * in front. AppendProtoText walks the same fields with a TextPrinter through TextMetric; the
 * printer tracks nesting and chooses line or space separators. In both encodings a histogram's
 * block follows the timestamp, and its +Inf bucket is left out.
 */
#include "exposition/metric_proto.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/ascii.h"
#include "exposition/metric_type.h"

namespace skelvar::exposition {

namespace {

// Field numbers of metrics.proto. Both encodings write fields in the order of their numbers,
// which is why a metric's timestamp (6) comes before its histogram (7).
namespace field {
constexpr int kFamilyName = 1, kFamilyHelp = 2, kFamilyType = 3, kFamilyMetric = 4;
constexpr int kLabelName = 1, kLabelValue = 2;
constexpr int kMetricLabel = 1, kMetricGauge = 2, kMetricCounter = 3, kMetricSummary = 4,
              kMetricUntyped = 5, kMetricTimestamp = 6, kMetricHistogram = 7;
constexpr int kValue = 1;  // of Gauge, Counter and Untyped
constexpr int kSampleCount = 1, kSampleSum = 2, kQuantiles = 3, kBuckets = 3;
constexpr int kQuantile = 1, kQuantileValue = 2;
constexpr int kCumulativeCount = 1, kUpperBound = 2;
}  // namespace field

// The +Inf bucket is implicit in these formats: it equals the sample count.
bool ImplicitBucket(const prometheus::ClientMetric::Bucket& b) {
  return std::isinf(b.upper_bound) && b.upper_bound > 0;
}

// ---- Wire format

enum WireType { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Base-128 varint: low seven bits first, with the high bit set on every byte but the last. For
// example, 300 gives 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void PutTag(std::string& out, int number, WireType type) {
  // A tag packs the field number above the three wire-type bits. For example, field 4
  // length-delimited gives (4 << 3) | 2 = 34, a single byte.
  PutVarint(out, static_cast<uint64_t>(number) << 3 | type);
}

void PutUint64(std::string& out, int number, uint64_t v) {
  PutTag(out, number, kVarint);
  PutVarint(out, v);
}

void PutDouble(std::string& out, int number, double v) {
  PutTag(out, number, kFixed64);
  uint64_t bits;
  // Copying the bytes out reads the double's IEEE bit pattern as an integer without reinterpreting
  // the pointer.
  std::memcpy(&bits, &v, sizeof bits);
  // fixed64 is little-endian on the wire: the lowest byte goes first, whatever the host's byte
  // order.
  for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i));
}

// Nested messages also go through here once they are built in their own buffer, because their size
// has to be known before their bytes.
void PutBytes(std::string& out, int number, std::string_view bytes) {
  PutTag(out, number, kLengthDelimited);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

std::string WireMetric(prometheus::MetricType type, const prometheus::ClientMetric& m) {
  // `sub` holds the type's sub-message and `inner` holds one quantile or bucket. Both are reused
  // across iterations, so each is cleared before it is filled.
  std::string out, sub, inner;
  for (const auto& label : m.label) {
    sub.clear();
    PutBytes(sub, field::kLabelName, label.name);
    PutBytes(sub, field::kLabelValue, label.value);
    PutBytes(out, field::kMetricLabel, sub);
  }
  sub.clear();
  int number = 0;
  switch (type) {
    case prometheus::MetricType::Counter:
      number = field::kMetricCounter;
      PutDouble(sub, field::kValue, m.counter.value);
      break;
    case prometheus::MetricType::Gauge:
      number = field::kMetricGauge;
      PutDouble(sub, field::kValue, m.gauge.value);
      break;
    case prometheus::MetricType::Untyped:
      number = field::kMetricUntyped;
      PutDouble(sub, field::kValue, m.untyped.value);
      break;
    case prometheus::MetricType::Summary:
      number = field::kMetricSummary;
      PutUint64(sub, field::kSampleCount, m.summary.sample_count);
      PutDouble(sub, field::kSampleSum, m.summary.sample_sum);
      for (const auto& q : m.summary.quantile) {
        inner.clear();
        PutDouble(inner, field::kQuantile, q.quantile);
        PutDouble(inner, field::kQuantileValue, q.value);
        PutBytes(sub, field::kQuantiles, inner);
      }
      break;
    case prometheus::MetricType::Histogram:
      number = field::kMetricHistogram;
      PutUint64(sub, field::kSampleCount, m.histogram.sample_count);
      PutDouble(sub, field::kSampleSum, m.histogram.sample_sum);
      for (const auto& b : m.histogram.bucket) {
        // Same rule as in the text form: the +Inf bucket is written by neither encoding.
        if (ImplicitBucket(b)) continue;
        inner.clear();
        PutUint64(inner, field::kCumulativeCount, b.cumulative_count);
        PutDouble(inner, field::kUpperBound, b.upper_bound);
        PutBytes(sub, field::kBuckets, inner);
      }
      break;
  }
  // Counter, gauge, summary and untyped (fields 2–5) precede the timestamp (6). Only the histogram
  // (7) waits until after it, so that fields stay in number order.
  if (number != field::kMetricHistogram) PutBytes(out, number, sub);
  // A zero timestamp counts as absent and is not written. A negative one becomes a ten-byte varint
  // through the unsigned cast, as protobuf writes a negative int64.
  if (m.timestamp_ms != 0)
    PutUint64(out, field::kMetricTimestamp, static_cast<uint64_t>(m.timestamp_ms));
  if (number == field::kMetricHistogram) PutBytes(out, number, sub);
  return out;
}

// ---- Text format

// C-style escapes with octal for everything else outside printable ASCII, as protobuf's
// CEscape writes them.
void AppendCEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        auto u = static_cast<unsigned char>(c);
        // Three octal digits from the byte's bits. For example, 0xE9 (233) gives 233>>6 = 3,
        // (233>>3)&7 = 5 and 233&7 = 1, so the output is \351.
        if (!ascii::IsPrint(c)) {
          out += '\\';
          out += static_cast<char>('0' + (u >> 6));
          out += static_cast<char>('0' + ((u >> 3) & 7));
          out += static_cast<char>('0' + (u & 7));
        } else {
          out += c;
        }
      }
    }
  }
}

// protobuf's SimpleDtoa: 15 significant digits when they read back to the same value,
// else 17.
std::string DoubleText(double v) {
  // Non-finite values print as the words nan, inf and -inf, not as digits.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  // For example, 0.1 reads back from "0.1" and stays at 15 digits. 0.1+0.2 prints as "0.3" at 15
  // digits, which reads back unequal, so it is reprinted as 0.30000000000000004.
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

class TextPrinter {
 public:
  // Multi-line mode puts each field on its own line, indented two spaces per open block. One-line
  // mode follows every field and brace with a space. Every Begin needs a matching End.
  TextPrinter(std::string& out, bool one_line) : out_(out), one_line_(one_line) {}

  void Value(std::string_view name, std::string_view value) {
    Indent();
    out_ += name;
    out_ += ": ";
    out_ += value;
    out_ += one_line_ ? ' ' : '\n';
  }
  void String(std::string_view name, std::string_view value) {
    Indent();
    out_ += name;
    out_ += ": \"";
    AppendCEscaped(out_, value);
    out_ += one_line_ ? "\" " : "\"\n";
  }
  void Double(std::string_view name, double v) { Value(name, DoubleText(v)); }
  void Uint64(std::string_view name, uint64_t v) { Value(name, std::to_string(v)); }

  void Begin(std::string_view name) {
    Indent();
    out_ += name;
    out_ += one_line_ ? " { " : " {\n";
    ++depth_;
  }
  void End() {
    // The depth drops before indenting, so the closing brace lines up with the name that opened
    // the block.
    --depth_;
    Indent();
    out_ += one_line_ ? "} " : "}\n";
  }

 private:
  void Indent() {
    if (!one_line_) out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  bool one_line_;
  size_t depth_ = 0;
};

void TextMetric(TextPrinter& p, prometheus::MetricType type, const prometheus::ClientMetric& m) {
  for (const auto& label : m.label) {
    p.Begin("label");
    p.String("name", label.name);
    p.String("value", label.value);
    p.End();
  }
  // Counter, gauge and untyped share one shape: a block holding a single "value".
  auto single_value = [&p](const char* name, double value) {
    p.Begin(name);
    p.Double("value", value);
    p.End();
  };
  switch (type) {
    case prometheus::MetricType::Counter:
      single_value("counter", m.counter.value);
      break;
    case prometheus::MetricType::Gauge:
      single_value("gauge", m.gauge.value);
      break;
    case prometheus::MetricType::Untyped:
      single_value("untyped", m.untyped.value);
      break;
    case prometheus::MetricType::Summary:
      p.Begin("summary");
      p.Uint64("sample_count", m.summary.sample_count);
      p.Double("sample_sum", m.summary.sample_sum);
      for (const auto& q : m.summary.quantile) {
        p.Begin("quantile");
        p.Double("quantile", q.quantile);
        p.Double("value", q.value);
        p.End();
      }
      p.End();
      break;
    case prometheus::MetricType::Histogram:
      // Nothing is printed here: the histogram block has to follow the timestamp, as in the wire
      // form.
      break;
  }
  if (m.timestamp_ms != 0) p.Value("timestamp_ms", std::to_string(m.timestamp_ms));
  if (type == prometheus::MetricType::Histogram) {
    p.Begin("histogram");
    p.Uint64("sample_count", m.histogram.sample_count);
    p.Double("sample_sum", m.histogram.sample_sum);
    for (const auto& b : m.histogram.bucket) {
      if (ImplicitBucket(b)) continue;
      p.Begin("bucket");
      p.Uint64("cumulative_count", b.cumulative_count);
      p.Double("upper_bound", b.upper_bound);
      p.End();
    }
    p.End();
  }
}

}  // namespace

// Name and help are written even when empty. The type goes out as metrics.proto's enum number from
// the NamesOf table.
void AppendProtoDelimited(std::string& out, const prometheus::MetricFamily& family) {
  std::string msg;
  PutBytes(msg, field::kFamilyName, family.name);
  PutBytes(msg, field::kFamilyHelp, family.help);
  PutUint64(msg, field::kFamilyType, static_cast<uint64_t>(NamesOf(family.type).proto_number));
  for (const auto& m : family.metric)
    PutBytes(msg, field::kFamilyMetric, WireMetric(family.type, m));
  // The whole message is built first so its size can lead. For example, a 200-byte message gets
  // the prefix 0xC8 0x01.
  PutVarint(out, msg.size());
  out += msg;
}

// The name is always printed, so `out` is never empty when its final separator is turned into a
// line break below.
void AppendProtoText(std::string& out, const prometheus::MetricFamily& family, bool one_line) {
  TextPrinter p(out, one_line);
  p.String("name", family.name);
  p.String("help", family.help);
  p.Value("type", NamesOf(family.type).proto_name);
  for (const auto& m : family.metric) {
    p.Begin("metric");
    TextMetric(p, family.type, m);
    p.End();
  }
  // Both forms end in a line break instead of their separator.
  out.back() = '\n';
}

}  // namespace skelvar::exposition
