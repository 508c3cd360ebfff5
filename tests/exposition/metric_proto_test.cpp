// The exporter writes the protocol-buffer encodings itself; libprotobuf, with the classes it
// generates from metrics.proto, is the reference they must equal byte for byte.
#include "exposition/metric_proto.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "io/prometheus/client/metrics.pb.h"

namespace skelvar::exposition {
namespace {

namespace pb = io::prometheus::client;
using prometheus::MetricType;

// Builds the libprotobuf message the exporter's output is checked against. Only the value matching
// the family's type is copied, so the other value fields, which Generator fills for every metric,
// must leave no trace in the exporter's encodings.
pb::MetricFamily Reference(const prometheus::MetricFamily& in) {
  pb::MetricFamily out;
  out.set_name(in.name);
  out.set_help(in.help);
  switch (in.type) {
    case MetricType::Counter:
      out.set_type(pb::COUNTER);
      break;
    case MetricType::Gauge:
      out.set_type(pb::GAUGE);
      break;
    case MetricType::Summary:
      out.set_type(pb::SUMMARY);
      break;
    case MetricType::Histogram:
      out.set_type(pb::HISTOGRAM);
      break;
    case MetricType::Untyped:
      out.set_type(pb::UNTYPED);
      break;
  }
  for (const auto& m : in.metric) {
    pb::Metric* pm = out.add_metric();
    for (const auto& l : m.label) {
      pb::LabelPair* lp = pm->add_label();
      lp->set_name(l.name);
      lp->set_value(l.value);
    }
    // Switches on the family's type, not the metric's, so every metric of a family is encoded as
    // one kind.
    switch (in.type) {
      case MetricType::Counter:
        pm->mutable_counter()->set_value(m.counter.value);
        break;
      case MetricType::Gauge:
        pm->mutable_gauge()->set_value(m.gauge.value);
        break;
      case MetricType::Untyped:
        pm->mutable_untyped()->set_value(m.untyped.value);
        break;
      case MetricType::Summary: {
        pb::Summary* s = pm->mutable_summary();
        s->set_sample_count(m.summary.sample_count);
        s->set_sample_sum(m.summary.sample_sum);
        for (const auto& q : m.summary.quantile) {
          pb::Quantile* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
      case MetricType::Histogram: {
        pb::Histogram* h = pm->mutable_histogram();
        h->set_sample_count(m.histogram.sample_count);
        h->set_sample_sum(m.histogram.sample_sum);
        for (const auto& b : m.histogram.bucket) {
          // Only a positive-infinity bound is dropped, so the reference never carries the implicit
          // +Inf bucket. A bucket at minus infinity is kept, and buckets are kept in the order
          // given, not sorted.
          if (std::isinf(b.upper_bound) && b.upper_bound > 0) continue;
          pb::Bucket* pbk = h->add_bucket();
          pbk->set_cumulative_count(b.cumulative_count);
          pbk->set_upper_bound(b.upper_bound);
        }
        break;
      }
    }
    // A zero timestamp counts as absent, so no timestamp_ms field is set. Any other value,
    // including negative ones, is set.
    if (m.timestamp_ms != 0) pm->set_timestamp_ms(m.timestamp_ms);
  }
  return out;
}

// Length-delimited framing: a varint32 byte count and then the serialized message. For a 300-byte
// message the prefix is 0xAC 0x02 (the low seven bits 0x2C with the continuation bit, then 300 >>
// 7 = 2).
std::string ReferenceDelimited(const pb::MetricFamily& msg) {
  std::string bytes, out;
  EXPECT_TRUE(msg.SerializeToString(&bytes));
  google::protobuf::io::StringOutputStream stream(&out);
  {
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.WriteVarint32(static_cast<uint32_t>(bytes.size()));
    coded.WriteRaw(bytes.data(), static_cast<int>(bytes.size()));
  }
  return out;
}

// Multi-line text format. Trailing newlines are stripped and exactly one is added back, so the
// exporter's text must end in a single newline.
std::string ReferenceText(const pb::MetricFamily& msg) {
  std::string text;
  EXPECT_TRUE(google::protobuf::TextFormat::PrintToString(msg, &text));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n";
}

// The one-line form the exporter must produce when its last argument is true: ShortDebugString
// plus a newline.
std::string ReferenceOneLine(const pb::MetricFamily& msg) { return msg.ShortDebugString() + "\n"; }

// Each of the three encodings is appended to an empty string, so the comparison also catches any
// stray leading bytes.
void ExpectSameAsReference(const prometheus::MetricFamily& family) {
  pb::MetricFamily msg = Reference(family);
  std::string delimited, text, one_line;
  AppendProtoDelimited(delimited, family);
  AppendProtoText(text, family, false);
  AppendProtoText(one_line, family, true);
  EXPECT_EQ(delimited, ReferenceDelimited(msg));
  EXPECT_EQ(text, ReferenceText(msg));
  EXPECT_EQ(one_line, ReferenceOneLine(msg));
}

// Random but reproducible families. Every draw comes from the single rng_, so reordering the calls
// in Family changes what a given seed produces.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  prometheus::MetricFamily Family() {
    static constexpr MetricType kTypes[] = {MetricType::Counter, MetricType::Gauge,
                                            MetricType::Summary, MetricType::Untyped,
                                            MetricType::Histogram};
    prometheus::MetricFamily f;
    f.name = Text();
    f.help = Text();
    f.type = kTypes[Below(5)];
    // From zero to three metrics, so families without any metric occur.
    for (int i = Below(4); i > 0; --i) {
      prometheus::ClientMetric m;
      // From zero to three label pairs, built from the same awkward text pieces as names and help.
      for (int j = Below(4); j > 0; --j) m.label.push_back({Text(), Text()});
      // Every value field is filled whatever the type; Reference reads only the one for the
      // family's type.
      m.counter.value = Double();
      m.gauge.value = Double();
      m.untyped.value = Double();
      m.summary.sample_count = Count();
      m.summary.sample_sum = Double();
      for (int j = Below(4); j > 0; --j) m.summary.quantile.push_back({Double(), Double()});
      m.histogram.sample_count = Count();
      m.histogram.sample_sum = Double();
      // Bucket bounds are arbitrary doubles, so they can be unsorted, NaN, or plus or minus
      // infinity.
      for (int j = Below(5); j > 0; --j) m.histogram.bucket.push_back({Count(), Double()});
      // Zero appears twice, so about two metrics in seven have no timestamp. The int64 extremes
      // and -1 exercise negative varints and the longest encodings.
      static constexpr int64_t kStamps[] = {0,
                                            0,
                                            1,
                                            -1,
                                            1700000000123,
                                            std::numeric_limits<int64_t>::min(),
                                            std::numeric_limits<int64_t>::max()};
      m.timestamp_ms = kStamps[Below(7)];
      f.metric.push_back(std::move(m));
    }
    return f;
  }

 private:
  // Uniform over 0 to n - 1 inclusive; n must be at least one.
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Escapes, control bytes, UTF-8, bytes that are not UTF-8, and plain names.
  std::string Text() {
    static const std::string kPieces[] = {"",
                                          "a",
                                          "skelvar_process_total",
                                          "exit_code",
                                          "0",
                                          "\"",
                                          "'",
                                          "\\",
                                          "\n",
                                          "\r",
                                          "\t",
                                          std::string(1, '\0'),
                                          "\x01",
                                          "\x1f",
                                          " ",
                                          "~",
                                          "\x7f",
                                          "\x80",
                                          "\xff",
                                          "\xc3\xa9",
                                          "\xe2\x80\xa8",
                                          "\xf0\x9f\x98\x80",
                                          "\\0",
                                          "1\x01"
                                          "2",
                                          "{ }",
                                          ":",
                                          "#"};
    std::string out;
    // Joins up to four random pieces, so an empty result is common and adjacent pieces can form
    // new sequences.
    for (int i = Below(5); i > 0; --i) out += kPieces[Below(std::size(kPieces))];
    return out;
  }

  uint64_t Count() {
    static constexpr uint64_t kCounts[] = {
        0, 1, 127, 128, 300, 1ULL << 32, std::numeric_limits<uint64_t>::max()};
    // One draw in three is a raw mt19937 output, which stays below 2^32. Otherwise a fixed count:
    // 127 and 128 straddle the one-byte varint limit, 300 takes two bytes, and 1 << 32 and the
    // maximum need more than 32 bits.
    return Below(3) == 0 ? rng_() : kCounts[Below(7)];
  }

  // Values whose shortest decimal needs 15 and 17 digits, extremes, and raw bit patterns.
  double Double() {
    static const double kValues[] = {0.0,
                                     -0.0,
                                     1,
                                     0.1,
                                     1.0 / 3,
                                     2.5,
                                     100,
                                     1e21,
                                     1e-7,
                                     123456789012345678.0,
                                     0.30000000000000004,
                                     5e-324,
                                     std::numeric_limits<double>::max(),
                                     -std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN(),
                                     -std::numeric_limits<double>::quiet_NaN()};
    // Two draws in three come from the table. The rest are random 64-bit patterns, which can be
    // subnormals, infinities or NaNs with any payload and sign.
    if (Below(3) != 0) return kValues[Below(std::size(kValues))];
    uint64_t bits = (static_cast<uint64_t>(rng_()) << 32) | rng_();
    double d;
    // memcpy copies the bits into the double without breaking aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  std::mt19937 rng_;
};

TEST(MetricProtoTest, EqualsLibprotobufOnGeneratedFamilies) {
  // A fixed seed gives the same 3000 families on every run, so a failing index can be replayed.
  Generator gen(20261215);
  for (int i = 0; i < 3000; ++i) {
    prometheus::MetricFamily f = gen.Family();
    // Tags each failure with the family's index in the generated sequence.
    SCOPED_TRACE("family " + std::to_string(i));
    ExpectSameAsReference(f);
    if (HasFailure()) break;  // one family's diff is enough to read
  }
}

// The exporter's own families, and the shapes that decide field order and omissions: a
// timestamp before a histogram, the implicit +Inf bucket, a family without metrics.
TEST(MetricProtoTest, EqualsLibprotobufOnKnownShapes) {
  // A family built like the exporter's own: a counter with one exit_code label.
  prometheus::MetricFamily counter{
      "skelvar_process_total", "The total number of processes executed.", MetricType::Counter, {}};
  prometheus::ClientMetric ok;
  ok.label = {{"exit_code", "0"}};
  ok.counter.value = 2;
  counter.metric = {ok};

  prometheus::MetricFamily hist{
      "skelvar_process_duration_seconds", "The time spent.", MetricType::Histogram, {}};
  prometheus::ClientMetric h;
  h.histogram.sample_count = 3;
  h.histogram.sample_sum = 42.303;
  // The last bucket is +Inf. The literal expected at the end shows it leaving no bucket in the
  // output.
  h.histogram.bucket = {{1, 0.005}, {2, 0.5}, {3, std::numeric_limits<double>::infinity()}};
  // A nonzero timestamp, which the expected text places before the histogram.
  h.timestamp_ms = 1700000000000;
  hist.metric = {h};

  // A gauge family with empty name and help and no metrics.
  prometheus::MetricFamily empty{"", "", MetricType::Gauge, {}};

  for (const auto* f : {&counter, &hist, &empty}) {
    SCOPED_TRACE(f->name);
    ExpectSameAsReference(*f);
  }
  std::string text;
  // The one-line text is also pinned to a literal. The reference comparison cannot catch a fault
  // that the exporter and libprotobuf share; this literal can, including sample_sum printed as
  // 42.303.
  AppendProtoText(text, hist, true);
  EXPECT_EQ(text,
            "name: \"skelvar_process_duration_seconds\" help: \"The time spent.\" type: HISTOGRAM "
            "metric { timestamp_ms: 1700000000000 histogram { sample_count: 3 sample_sum: 42.303 "
            "bucket { cumulative_count: 1 upper_bound: 0.005 } bucket { cumulative_count: 2 "
            "upper_bound: 0.5 } } }\n");
}

}  // namespace
}  // namespace skelvar::exposition
