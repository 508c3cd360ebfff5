/*
 * Tests the handler that serves a Gatherer's metrics over HTTP. Each scrape builds a GET /metrics
 * request, runs ExpositionHandler on it and records status, headers and body in a RecordingWriter.
 * The tests decode the body back from the text format, delimited protobuf, the protobuf text forms
 * and gzip or zstd compression. NegotiateFormat, NegotiateEncoding and EncodeText are also called
 * directly, and promtool is run on the text output. A failed gather must come back as a plain-text
 * 500.
 */
#include "exposition/exposition.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#define ZLIB_CONST  // next_in points at const bytes: no cast to feed a string_view
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "exposition/gatherer.h"
#include "io/prometheus/client/metrics.pb.h"
#include "support/front_test_support.h"

namespace skelvar::exposition {
namespace {

namespace pb = io::prometheus::client;
using http::HttpRequest;
using http::testing::RecordingWriter;

// The families of the exporter's consumer collector, with a few observations.
std::shared_ptr<prometheus::Registry> ExporterLikeRegistry() {
  // Mirrors the exporter's two families, so every format test can check the same known values
  // through ExpectExporterFamilies or kExpectedText.
  auto reg = std::make_shared<prometheus::Registry>();
  auto& counter = prometheus::BuildCounter()
                      .Name("skelvar_process_total")
                      .Help("The total number of processes executed.")
                      .Register(*reg);
  // Two label sets give two series: exit_code "3" counts 1 and "0" counts 2. Output lists "0"
  // first because series are sorted by label value.
  counter.Add({{"exit_code", "3"}}).Increment();
  counter.Add({{"exit_code", "0"}}).Increment(2);
  auto& hist = prometheus::BuildHistogram()
                   .Name("skelvar_process_duration_seconds")
                   .Help("The time spent by the consumer to process the message.")
                   .Register(*reg);
  // Eleven explicit bounds. The text form adds a twelfth bucket, le="+Inf"; the protobuf form
  // leaves it implicit.
  auto& h = hist.Add({}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1,
                                                                 0.25, 0.5, 1, 2.5, 5, 10});
  // Worked values: 0.003 falls in every bucket from 0.005 up, 0.3 only from 0.5 up, and 42 only in
  // +Inf. Buckets 0.005 to 0.25 hold 1, 0.5 to 10 hold 2, +Inf holds 3, and the sum is 0.003 + 0.3
  // + 42 = 42.303.
  h.Observe(0.003);
  h.Observe(0.3);
  h.Observe(42);
  return reg;
}

// Register returns false when it accepts the collector; it returns true for a null one, as the
// gatherer tests show.
std::shared_ptr<Gatherer> GathererOf(std::shared_ptr<prometheus::Collectable> c) {
  auto g = std::make_shared<Gatherer>();
  EXPECT_FALSE(g->Register(std::move(c)));
  return g;
}

// Headers are added in the given order, so negotiation sees them as a client would send them. Both
// target and path are set because the request carries both fields.
RecordingWriter Scrape(std::shared_ptr<Gatherer> g,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  RecordingWriter w;
  // A fresh handler per scrape shares the gatherer, so repeated scrapes of one gatherer see the
  // same families.
  ExpositionHandler(std::move(g))(w, r);
  return w;
}

// Families are sorted by name: "skelvar_process_duration_seconds" precedes "skelvar_process_total"
// because 'd' < 't'.
const char kExpectedText[] =
    "# HELP skelvar_process_duration_seconds The time spent by the consumer to process the "
    "message.\n"
    "# TYPE skelvar_process_duration_seconds histogram\n"
    "skelvar_process_duration_seconds_bucket{le=\"0.005\"} 1\n"
    "skelvar_process_duration_seconds_bucket{le=\"0.01\"} 1\n"
    "skelvar_process_duration_seconds_bucket{le=\"0.025\"} 1\n"
    "skelvar_process_duration_seconds_bucket{le=\"0.05\"} 1\n"
    "skelvar_process_duration_seconds_bucket{le=\"0.1\"} 1\n"
    "skelvar_process_duration_seconds_bucket{le=\"0.25\"} 1\n"
    "skelvar_process_duration_seconds_bucket{le=\"0.5\"} 2\n"
    "skelvar_process_duration_seconds_bucket{le=\"1\"} 2\n"
    "skelvar_process_duration_seconds_bucket{le=\"2.5\"} 2\n"
    "skelvar_process_duration_seconds_bucket{le=\"5\"} 2\n"
    "skelvar_process_duration_seconds_bucket{le=\"10\"} 2\n"
    "skelvar_process_duration_seconds_bucket{le=\"+Inf\"} 3\n"
    "skelvar_process_duration_seconds_sum 42.303\n"
    "skelvar_process_duration_seconds_count 3\n"
    "# HELP skelvar_process_total The total number of processes executed.\n"
    "# TYPE skelvar_process_total counter\n"
    "skelvar_process_total{exit_code=\"0\"} 2\n"
    "skelvar_process_total{exit_code=\"3\"} 1\n";

// With no Accept header the text format is chosen. With no Accept-Encoding the body is sent
// uncompressed and no Content-Encoding header is set.
TEST(ExpositionTest, PlainScrapeGetsTextInTheGoClientsOrder) {
  RecordingWriter w = Scrape(GathererOf(ExporterLikeRegistry()));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(w.Header("Content-Encoding"), "");
  EXPECT_EQ(w.body, kExpectedText);
}

// HELP text escapes only backslash and newline; label values also escape double quotes. 1e6 prints
// as 1e+06 and the timestamp follows the value. An empty help still yields "# HELP lat " with its
// trailing space. Summary quantiles become quantile labels, and -infinity prints as -Inf.
TEST(ExpositionTest, TextEscapesAndFormatsValues) {
  prometheus::MetricFamily mf;
  mf.name = "odd";
  mf.help = "back\\slash\nnew \"quoted\"";
  mf.type = prometheus::MetricType::Gauge;
  prometheus::ClientMetric m;
  m.label = {{"a", "x\"y\\z\nw"}};
  m.gauge.value = 1e6;
  m.timestamp_ms = 1700000000123;
  mf.metric.push_back(m);
  prometheus::MetricFamily s;
  s.name = "lat";
  s.help = "";
  s.type = prometheus::MetricType::Summary;
  prometheus::ClientMetric sm;
  sm.summary.sample_count = 4;
  sm.summary.sample_sum = 0.5;
  sm.summary.quantile = {{0.5, 0.1}, {0.99, -std::numeric_limits<double>::infinity()}};
  s.metric.push_back(sm);
  EXPECT_EQ(EncodeText({mf, s}),
            "# HELP odd back\\\\slash\\nnew \"quoted\"\n"
            "# TYPE odd gauge\n"
            "odd{a=\"x\\\"y\\\\z\\nw\"} 1e+06 1700000000123\n"
            "# HELP lat \n"
            "# TYPE lat summary\n"
            "lat{quantile=\"0.5\"} 0.1\n"
            "lat{quantile=\"0.99\"} -Inf\n"
            "lat_sum 0.5\n"
            "lat_count 4\n");
}

TEST(ExpositionTest, PromtoolAcceptsTheText) {
  // The directory name includes the process id, so parallel test processes do not share files.
  auto dir =
      std::filesystem::temp_directory_path() / ("skelvar-promtool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "metrics.txt";
  {
    std::ofstream out(file);
    out << Scrape(GathererOf(ExporterLikeRegistry())).body;
  }
  // The shell redirects promtool's stdout and stderr into out.txt, so any lint message ends up in
  // the report text.
  std::string cmd =
      "promtool check metrics < " + file.string() + " > " + (dir / "out.txt").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream report(dir / "out.txt");
  std::string text((std::istreambuf_iterator<char>(report)), {});
  // The directory is removed before the assertions, because a failing ASSERT returns early and
  // would otherwise leave it behind.
  std::filesystem::remove_all(dir);
  // std::system returns -1 only when it cannot start a shell. A missing promtool shows up instead
  // as a nonzero exit status, with the shell's message in the report.
  ASSERT_NE(rc, -1) << "cannot run promtool";
  EXPECT_EQ(WEXITSTATUS(rc), 0) << "promtool check metrics: " << text;
  // An exit status of 0 is not enough: promtool must also print nothing, so lint warnings fail the
  // test as well.
  EXPECT_EQ(text, "");
}

// Each case pairs an Accept header with the format the handler should choose. The cases cover
// media ranges, quality values, ties and parameters that do not match.
TEST(ExpositionTest, NegotiatesTheFormatFromAccept) {
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct Case {
    std::string accept;
    ExpositionFormat want;
  } cases[] = {
      {"", ExpositionFormat::kText},
      {"*/*", ExpositionFormat::kText},
      {"text/plain", ExpositionFormat::kText},
      {"text/plain;version=0.0.4", ExpositionFormat::kText},
      {proto + ";encoding=delimited", ExpositionFormat::kProtoDelimited},
      {proto + "; encoding=text", ExpositionFormat::kProtoText},
      {proto + ";encoding=compact-text", ExpositionFormat::kProtoCompactText},
      // What Prometheus sends when it prefers protocol buffers.
      {proto + ";encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,"
               "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::kProtoDelimited},
      // Best quality first, whatever the order in the header.
      {"text/plain;version=0.0.4;q=0.5," + proto + ";encoding=delimited;q=0.7",
       ExpositionFormat::kProtoDelimited},
      {proto + ";encoding=delimited;q=0.3,text/plain;q=0.9", ExpositionFormat::kText},
      // Ties keep the header order.
      {proto + ";encoding=text," + proto + ";encoding=delimited", ExpositionFormat::kProtoText},
      // Unknown encodings, other protos and other text versions do not match.
      {proto + ";encoding=json", ExpositionFormat::kText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited",
       ExpositionFormat::kText},
      {"text/plain;version=1.0.0," + proto + ";encoding=delimited;q=0.2",
       ExpositionFormat::kProtoDelimited},
      // q=0 refuses a range.
      {proto + ";encoding=delimited;q=0", ExpositionFormat::kText},
      {"application/openmetrics-text;version=1.0.0", ExpositionFormat::kText},
  };
  // The header is streamed into the failure message so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
}

// The cases show these rules: codings are matched case-insensitively, and the highest q wins, with
// ties going to the earlier offer. An explicit identity at equal quality beats gzip. A bare "*"
// yields identity, while a named coding beats "*" at equal quality. q=0 refuses a coding, and an
// unparsable q drops that entry. For example, "identity;q=0, *;q=0.1" refuses identity, so the
// wildcard admits gzip.
TEST(ExpositionTest, NegotiatesTheEncoding) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"", "identity"},
      {"gzip", "gzip"},
      {"zstd", "zstd"},
      {"GZIP", "gzip"},
      {"gzip, deflate, br", "gzip"},
      {"gzip;q=0.5, zstd", "zstd"},
      {"zstd;q=0.5, gzip;q=0.5", "gzip"},  // a tie goes to the earlier offer
      {"gzip, identity", "identity"},
      {"*", "identity"},
      {"gzip, *", "gzip"},  // a named coding beats the wildcard
      {"*;q=0.5, zstd;q=0.5", "zstd"},
      {"identity;q=0, *;q=0.1", "gzip"},
      {"gzip;q=0", "identity"},  // nothing acceptable: identity
      {"br", "identity"},
      {"gzip;q=0, *", "identity"},
      {"gzip;q=bad, zstd;q=0.1", "zstd"},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateEncoding(c.header), c.want) << c.header;
}

// Delimited format: each MetricFamily is preceded by its byte length as a varint32. The loop ends
// when no further length can be read at the end of the input.
std::vector<pb::MetricFamily> ReadDelimited(const std::string& bytes) {
  std::vector<pb::MetricFamily> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    // PushLimit stops parsing at this message's length, so one family cannot read into the next.
    // ConsumedEntireMessage then confirms the parse stopped exactly at that limit.
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily mf;
    EXPECT_TRUE(mf.ParseFromCodedStream(&in));
    EXPECT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    out.push_back(std::move(mf));
  }
  // Reaching the buffer's end proves there are no trailing bytes after the last family.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(bytes.size()));
  return out;
}

// Checks the families from ExporterLikeRegistry in any protobuf encoding: histogram first, counter
// second, each as worked out there.
void ExpectExporterFamilies(const std::vector<pb::MetricFamily>& got) {
  ASSERT_EQ(got.size(), 2u);
  const pb::MetricFamily& hist = got[0];
  EXPECT_EQ(hist.name(), "skelvar_process_duration_seconds");
  EXPECT_EQ(hist.help(), "The time spent by the consumer to process the message.");
  EXPECT_EQ(hist.type(), pb::HISTOGRAM);
  ASSERT_EQ(hist.metric_size(), 1);
  const pb::Histogram& h = hist.metric(0).histogram();
  EXPECT_EQ(h.sample_count(), 3u);
  EXPECT_DOUBLE_EQ(h.sample_sum(), 42.303);
  // Index 6 below is the 0.5 bound: the bounds counted from 0.005 are 0.005, 0.01, 0.025, 0.05,
  // 0.1, 0.25, 0.5.
  ASSERT_EQ(h.bucket_size(), 11);  // +Inf is implicit
  EXPECT_DOUBLE_EQ(h.bucket(0).upper_bound(), 0.005);
  EXPECT_EQ(h.bucket(0).cumulative_count(), 1u);
  EXPECT_DOUBLE_EQ(h.bucket(6).upper_bound(), 0.5);
  EXPECT_EQ(h.bucket(6).cumulative_count(), 2u);
  EXPECT_EQ(h.bucket(10).cumulative_count(), 2u);

  const pb::MetricFamily& counter = got[1];
  EXPECT_EQ(counter.name(), "skelvar_process_total");
  EXPECT_EQ(counter.type(), pb::COUNTER);
  ASSERT_EQ(counter.metric_size(), 2);
  // Series order is by label value, so exit_code "0" (value 2) comes before "3" (value 1).
  EXPECT_EQ(counter.metric(0).label(0).name(), "exit_code");
  EXPECT_EQ(counter.metric(0).label(0).value(), "0");
  EXPECT_EQ(counter.metric(0).counter().value(), 2);
  EXPECT_EQ(counter.metric(1).label(0).value(), "3");
  EXPECT_EQ(counter.metric(1).counter().value(), 1);
  EXPECT_FALSE(counter.metric(0).has_timestamp_ms());
}

// The space after the semicolon is echoed into Content-Type, followed by the encoding and escaping
// parameters.
const char kProto[] = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily";

TEST(ExpositionTest, DelimitedProtobufParsesBack) {
  RecordingWriter w = Scrape(GathererOf(ExporterLikeRegistry()),
                             {{"Accept", std::string(kProto) + "; encoding=delimited"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"),
            std::string(kProto) + "; encoding=delimited; escaping=underscores");
  ExpectExporterFamilies(ReadDelimited(w.body));
}

TEST(ExpositionTest, ProtobufTextFormsParseBack) {
  {
    RecordingWriter w = Scrape(GathererOf(ExporterLikeRegistry()),
                               {{"Accept", std::string(kProto) + "; encoding=compact-text"}});
    EXPECT_EQ(w.Header("Content-Type"),
              std::string(kProto) + "; encoding=compact-text; escaping=underscores");
    std::vector<pb::MetricFamily> got;
    size_t start = 0;
    // Compact text puts each family on one newline-terminated line. A missing final newline fails
    // the ASSERT.
    while (start < w.body.size()) {  // one family per line
      size_t end = w.body.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      pb::MetricFamily mf;
      ASSERT_TRUE(
          google::protobuf::TextFormat::ParseFromString(w.body.substr(start, end - start), &mf));
      got.push_back(mf);
      start = end + 1;
    }
    ExpectExporterFamilies(got);
  }
  {
    RecordingWriter w = Scrape(GathererOf(ExporterLikeRegistry()),
                               {{"Accept", std::string(kProto) + "; encoding=text"}});
    EXPECT_EQ(w.Header("Content-Type"),
              std::string(kProto) + "; encoding=text; escaping=underscores");
    // Each family starts with its name field at the start of a line.
    std::vector<pb::MetricFamily> got;
    size_t start = 0;
    while (start < w.body.size()) {
      // Multi-line text has no separator between families. A "name:" field at a line start begins
      // the next family.
      size_t next = w.body.find("\nname: ", start);
      // The chunk keeps the newline before the next "name: ". The last chunk runs to the end of
      // the body.
      std::string chunk =
          w.body.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start);
      pb::MetricFamily mf;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(chunk, &mf)) << chunk;
      got.push_back(mf);
      if (next == std::string::npos) break;
      start = next + 1;
    }
    ExpectExporterFamilies(got);
  }
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer instead of a raw zlib
  // stream.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  // A 1 MiB output buffer is enough for these bodies. Z_FINISH must reach Z_STREAM_END in a single
  // call, or the expectation fails.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<const Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

std::string Unzstd(const std::string& in) {
  // The frame header must record its content size; ZSTD_CONTENTSIZE_UNKNOWN would leave no size
  // for the output buffer.
  unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::string out(size, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(ExpositionTest, CompressesWhenAsked) {
  auto g = GathererOf(ExporterLikeRegistry());
  RecordingWriter plain = Scrape(g);
  EXPECT_EQ(plain.body, kExpectedText);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");

  // The gzip body must differ from the plain text and must inflate back to the same bytes.
  RecordingWriter gz = Scrape(g, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_NE(gz.body, kExpectedText);
  EXPECT_EQ(Gunzip(gz.body), kExpectedText);

  RecordingWriter zs = Scrape(g, {{"Accept-Encoding", "zstd"}});
  EXPECT_EQ(zs.Header("Content-Encoding"), "zstd");
  EXPECT_EQ(Unzstd(zs.body), kExpectedText);

  // Compression applies to the protocol-buffer forms too.
  RecordingWriter pz = Scrape(g, {{"Accept", std::string(kProto) + ";encoding=delimited"},
                                  {"Accept-Encoding", "gzip;q=0.2, zstd;q=0.9"}});
  EXPECT_EQ(pz.Header("Content-Encoding"), "zstd");
  ExpectExporterFamilies(ReadDelimited(Unzstd(pz.body)));

  // br is not supported, so the body goes out uncompressed and no Content-Encoding header is set.
  RecordingWriter refused = Scrape(g, {{"Accept-Encoding", "br"}});
  EXPECT_EQ(refused.Header("Content-Encoding"), "");
  EXPECT_EQ(refused.body, kExpectedText);
}

// Sends whatever it is given, to provoke gathering errors.
class FixedCollector : public prometheus::Collectable {
 public:
  // Lets a test feed families straight to the gatherer, bypassing any checks a registry would
  // make.
  explicit FixedCollector(std::vector<prometheus::MetricFamily> f) : families_(std::move(f)) {}
  // Returns a copy on every call, so repeated scrapes see the same families.
  std::vector<prometheus::MetricFamily> Collect() const override { return families_; }

 private:
  std::vector<prometheus::MetricFamily> families_;
};

// A space makes "bad name" an invalid metric name. The handler answers 500 with the gatherer's
// error text after a fixed prefix. The body is not compressed even though gzip was offered.
TEST(ExpositionTest, GatherErrorIsA500WithTheErrorText) {
  prometheus::MetricFamily bad;
  bad.name = "bad name";
  bad.help = "h";
  bad.type = prometheus::MetricType::Gauge;
  bad.metric.emplace_back();
  auto g = GathererOf(std::make_shared<FixedCollector>(std::vector{bad}));
  RecordingWriter w = Scrape(g, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header("Content-Encoding"), "");
  EXPECT_EQ(w.body,
            "An error has occurred while serving metrics:\n\n"
            "1 error(s) occurred:\n* \"bad name\" is not a valid metric name\n");
}

// A gatherer with no collectors gathers nothing and still answers 200 with an empty body.
TEST(ExpositionTest, EmptyRegistryAnswersAnEmptyBody) {
  RecordingWriter w = Scrape(std::make_shared<Gatherer>());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
}

}  // namespace
}  // namespace skelvar::exposition
