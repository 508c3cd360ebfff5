/*
 * Serves gathered metric families over HTTP. ExpositionHandler gathers once per request,
 * NegotiateFormat picks the text or a protocol-buffer form from Accept, and EncodeText or
 * EncodeProto writes the body. NegotiateEncoding then picks identity, gzip or zstd and Compress
 * applies it. A failure to gather or encode becomes a plain 500, while a failed compression only
 * falls back to an uncompressed body.
 */
#include "exposition/exposition.h"

#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "common/ascii.h"
#include "common/deflate.h"
#include "exposition/gatherer.h"
#include "exposition/metric_proto.h"
#include "exposition/metric_type.h"
#include "http/plain_reply.h"

namespace skelvar::exposition {

namespace {

// Blanks are trimmed and the whole rest must be one finite number, so "0.5x", "+0.5", "inf" and ""
// all give nothing, while "2" is kept as given.
std::optional<double> ParseQ(std::string_view text) {
  text = ascii::TrimBlanks(text);
  double q = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), q);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(q)) return {};
  return q;
}

// Type and subtype are held lower-cased. Parameter keys are lower-cased and values kept as
// written, in header order; Param returns the first match, or an empty string when the parameter
// is absent.
struct MediaRange {
  std::string type, subtype;
  double q = 1;
  std::vector<std::pair<std::string, std::string>> params;
  std::string Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  for (std::string_view part : ascii::Split(header, ',')) {
    part = ascii::TrimBlanks(part);
    if (part.empty()) continue;
    auto pieces = ascii::Split(part, ';');
    MediaRange range;
    std::string_view media = ascii::TrimBlanks(pieces[0]);
    size_t slash = media.find('/');
    if (slash == std::string_view::npos) {
      if (media != "*") continue;
      range.type = range.subtype = "*";
    } else {
      range.type = ascii::Lower(ascii::TrimBlanks(media.substr(0, slash)));
      range.subtype = ascii::Lower(ascii::TrimBlanks(media.substr(slash + 1)));
      if (range.type.empty() || range.subtype.empty() ||
          range.subtype.find('/') != std::string::npos)
        continue;
    }
    // One unreadable q drops the whole range rather than leaving it at q=1.
    bool bad = false;
    for (size_t i = 1; i < pieces.size(); ++i) {
      size_t eq = pieces[i].find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = ascii::Lower(ascii::TrimBlanks(pieces[i].substr(0, eq)));
      std::string_view value = ascii::TrimBlanks(pieces[i].substr(eq + 1));
      // Only the outer quotes are stripped; nothing inside is unescaped.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (key == "q") {
        auto q = ParseQ(value);
        if (!q)
          bad = true;
        else
          range.q = *q;
      } else {
        range.params.emplace_back(std::move(key), std::string(value));
      }
    }
    if (bad || range.q <= 0) continue;  // q=0 means "not acceptable"
    out.push_back(std::move(range));
  }
  // Best quality first; a concrete type before a wildcard; otherwise header order.
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    int wa = (a.type == "*") * 2 + (a.subtype == "*");
    int wb = (b.type == "*") * 2 + (b.subtype == "*");
    return wa < wb;
  });
  return out;
}

// Runs without a character to escape (all of most help texts and label values) are
// appended whole.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  // `run` is where the not-yet-copied text starts. Backslash and newline are always escaped, and a
  // double quote only when `quote` is set: `a"b` plus a newline comes out as `a"b\n` in a help
  // text.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (!quote || c != '"')) continue;
    out.append(text, run, i - run);
    out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
    run = i + 1;
  }
  out.append(text, run);
}

void AppendFloat(std::string& out, double v) { out += FormatFloat(v); }

// Braces appear only when there are labels or an extra label, which goes after the metric's own.
// With name "x", suffix "_bucket", label a="1", le 0.5 and value "3", the line is
// `x_bucket{a="1",le="0.5"} 3`. A timestamp of 0 is not written.
void WriteSample(std::string& out, const std::string& name, std::string_view suffix,
                 const prometheus::ClientMetric& m, std::string_view extra_name, double extra_value,
                 std::string_view value) {
  out += name;
  out += suffix;
  if (!m.label.empty() || !extra_name.empty()) {
    char sep = '{';
    for (const auto& l : m.label) {
      out += sep;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out += '"';
      sep = ',';
    }
    if (!extra_name.empty()) {
      out += sep;
      out += extra_name;
      out += "=\"";
      AppendFloat(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  if (m.timestamp_ms != 0) {
    out += ' ';
    out += std::to_string(m.timestamp_ms);
  }
  out += '\n';
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  for (const MediaRange& r : ParseAccept(accept)) {
    if (r.type == "application" && r.subtype == "vnd.google.protobuf" &&
        r.Param("proto") == "io.prometheus.client.MetricFamily") {
      std::string encoding = r.Param("encoding");
      if (encoding == "delimited") return ExpositionFormat::kProtoDelimited;
      if (encoding == "text") return ExpositionFormat::kProtoText;
      if (encoding == "compact-text") return ExpositionFormat::kProtoCompactText;
    }
    if (r.type == "text" && r.subtype == "plain") {
      std::string version = r.Param("version");
      if (version.empty() || version == "0.0.4") return ExpositionFormat::kText;
    }
  }
  return ExpositionFormat::kText;
}

std::string FormatContentType(ExpositionFormat format) {
  const char* proto = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily";
  switch (format) {
    case ExpositionFormat::kText:
      // All four forms advertise escaping=underscores; the return after the switch is reached only
      // by a value outside the enum.
      return "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
    case ExpositionFormat::kProtoDelimited:
      return std::string(proto) + "; encoding=delimited; escaping=underscores";
    case ExpositionFormat::kProtoText:
      return std::string(proto) + "; encoding=text; escaping=underscores";
    case ExpositionFormat::kProtoCompactText:
      return std::string(proto) + "; encoding=compact-text; escaping=underscores";
  }
  return "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
}

// A coding whose q does not parse is dropped. The first entry of a repeated name counts. Offers
// are tried as identity, gzip, zstd: a higher q wins, and on a tie a named coding beats one
// matched only by "*". "gzip, zstd" gives gzip (tie, earlier offer), "gzip;q=0.8, zstd" gives
// zstd, and "*" gives identity.
std::string NegotiateEncoding(std::string_view accept_encoding) {
  struct Coding {
    std::string value;
    double q;
  };
  std::vector<Coding> codings;
  for (std::string_view part : ascii::Split(accept_encoding, ',')) {
    auto pieces = ascii::Split(part, ';');
    std::string value = ascii::Lower(ascii::TrimBlanks(pieces[0]));
    if (value.empty()) continue;
    double q = 1;
    bool bad = false;
    for (size_t i = 1; i < pieces.size(); ++i) {
      std::string_view p = ascii::TrimBlanks(pieces[i]);
      // "q=" with nothing after it is not read at all, so it leaves q at 1 rather than dropping
      // the coding.
      if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
        auto parsed = ParseQ(p.substr(2));
        if (!parsed)
          bad = true;
        else
          q = *parsed;
      }
    }
    if (!bad) codings.push_back({std::move(value), q});
  }

  // When every offer is missing or refused, including an empty header, the starting "identity" is
  // returned.
  std::string best = "identity";
  double best_q = 0;
  bool best_explicit = false;
  for (std::string_view offer : {"identity", "gzip", "zstd"}) {
    std::optional<double> exact, star;
    for (const Coding& s : codings) {
      if (s.value == offer && !exact) exact = s.q;
      if (s.value == "*" && !star) star = s.q;
    }
    // A named coding overrides the wildcard, also to refuse it with q=0.
    std::optional<double> q = exact ? exact : star;
    if (!q || *q <= 0) continue;
    bool is_explicit = exact.has_value();
    if (*q > best_q || (*q == best_q && is_explicit && !best_explicit)) {
      best = std::string(offer);
      best_q = *q;
      best_explicit = is_explicit;
    }
  }
  return best;
}

namespace {

// About the size of the text of `families`, from their lines and names, so that the answer
// is written into one buffer rather than regrown from a few hundred bytes.
size_t TextSizeHint(const std::vector<prometheus::MetricFamily>& families) {
  // Per family, the name is counted twice (HELP and TYPE). A histogram has buckets plus 3 lines, a
  // summary quantiles plus 2. A histogram with 5 buckets, a 10-letter name and label a="b" adds 8
  // × (48 + 24) = 576.
  constexpr size_t kValue = 24;  // a value with its separators, or a label's quotes and "le"
  size_t size = 0;
  for (const auto& mf : families) {
    size += 2 * mf.name.size() + mf.help.size() + 32;
    for (const auto& m : mf.metric) {
      size_t lines = 1;
      if (mf.type == prometheus::MetricType::Histogram) lines = m.histogram.bucket.size() + 3;
      if (mf.type == prometheus::MetricType::Summary) lines = m.summary.quantile.size() + 2;
      size_t line = mf.name.size() + 8 + kValue;
      for (const auto& l : m.label) line += l.name.size() + l.value.size() + 4;
      size += lines * (line + kValue);
    }
  }
  return size;
}

}  // namespace

// A family without metrics gets no HELP or TYPE line. Histogram buckets and counts are written as
// integers, and an +Inf bucket is added from sample_count when none of the buckets has that bound.
std::string EncodeText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  out.reserve(TextSizeHint(families));
  for (const auto& mf : families) {
    if (mf.metric.empty()) continue;
    out += "# HELP ";
    out += mf.name;
    out += ' ';
    AppendEscaped(out, mf.help, false);
    out += "\n# TYPE ";
    out += mf.name;
    out += ' ';
    out += NamesOf(mf.type).text;
    out += '\n';
    for (const auto& m : mf.metric) {
      switch (mf.type) {
        case prometheus::MetricType::Counter:
          WriteSample(out, mf.name, "", m, "", 0, FormatFloat(m.counter.value));
          break;
        case prometheus::MetricType::Gauge:
          WriteSample(out, mf.name, "", m, "", 0, FormatFloat(m.gauge.value));
          break;
        case prometheus::MetricType::Untyped:
          WriteSample(out, mf.name, "", m, "", 0, FormatFloat(m.untyped.value));
          break;
        case prometheus::MetricType::Summary:
          for (const auto& q : m.summary.quantile)
            WriteSample(out, mf.name, "", m, "quantile", q.quantile, FormatFloat(q.value));
          WriteSample(out, mf.name, "_sum", m, "", 0, FormatFloat(m.summary.sample_sum));
          WriteSample(out, mf.name, "_count", m, "", 0, std::to_string(m.summary.sample_count));
          break;
        case prometheus::MetricType::Histogram: {
          bool inf_seen = false;
          for (const auto& b : m.histogram.bucket) {
            WriteSample(out, mf.name, "_bucket", m, "le", b.upper_bound,
                        std::to_string(b.cumulative_count));
            // Only positive infinity counts here; a -Inf bound is written but does not stand in
            // for the added bucket.
            if (std::isinf(b.upper_bound) && b.upper_bound > 0) inf_seen = true;
          }
          if (!inf_seen)
            WriteSample(out, mf.name, "_bucket", m, "le", HUGE_VAL,
                        std::to_string(m.histogram.sample_count));
          WriteSample(out, mf.name, "_sum", m, "", 0, FormatFloat(m.histogram.sample_sum));
          WriteSample(out, mf.name, "_count", m, "", 0, std::to_string(m.histogram.sample_count));
          break;
        }
      }
    }
  }
  return out;
}

// The format is checked only inside the loop, so with no families even kText returns an empty
// body.
Result<std::string> EncodeProto(const std::vector<prometheus::MetricFamily>& families,
                                ExpositionFormat format) {
  std::string out;
  for (const auto& mf : families) {
    switch (format) {
      case ExpositionFormat::kProtoDelimited:
        AppendProtoDelimited(out, mf);
        break;
      case ExpositionFormat::kProtoText:
        AppendProtoText(out, mf, false);
        break;
      case ExpositionFormat::kProtoCompactText:
        AppendProtoText(out, mf, true);
        break;
      case ExpositionFormat::kText:
        return Error::New("the text format is not a protocol-buffer format");
    }
  }
  return out;
}

// gzip uses Deflate at the default level. zstd uses level 1 into a buffer of ZSTD_compressBound
// bytes, then shrinks it to the written size. Any other name is an error.
Result<std::string> Compress(std::string_view data, std::string_view encoding) {
  if (encoding == "identity") return std::string(data);
  if (encoding == "gzip") return Deflate(data, DeflateFormat::kGzip, kDefaultCompression);
  if (encoding == "zstd") {
    std::string out;
    out.resize(ZSTD_compressBound(data.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
    if (ZSTD_isError(n)) return Error::New(std::string("zstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
  }
  return Error::New("content compression format not recognized: " + std::string(encoding));
}

http::Handler ExpositionHandler(std::shared_ptr<Gatherer> gatherer) {
  // The gatherer is moved into the handler, which shares its ownership for as long as the handler
  // lives.
  return [gatherer = std::move(gatherer)](http::ResponseWriter& w, const http::HttpRequest& r) {
    Result<std::vector<prometheus::MetricFamily>> families = gatherer->Gather();
    if (!families.ok()) {
      PlainError(w, "An error has occurred while serving metrics:\n\n" + families.error().text(),
                 http::kInternalServerError.status);
      return;
    }
    ExpositionFormat format = NegotiateFormat(r.Header("Accept"));
    std::string body;
    if (format == ExpositionFormat::kText) {
      body = EncodeText(*families);
    } else {
      Result<std::string> encoded = EncodeProto(*families, format);
      if (!encoded.ok()) {
        PlainError(w, "An error has occurred while serving metrics:\n\n" + encoded.error().text(),
                   http::kInternalServerError.status);
        return;
      }
      body = std::move(*encoded);
    }

    std::string encoding = "identity";
    // Several Accept-Encoding header lines are joined with commas and negotiated as one list;
    // without the header no negotiation runs.
    if (r.headers.Has("Accept-Encoding")) {
      std::string joined;
      for (const std::string& v : r.headers.Values("Accept-Encoding")) {
        if (!joined.empty()) joined += ',';
        joined += v;
      }
      encoding = NegotiateEncoding(joined);
    }
    if (encoding != "identity") {
      Result<std::string> compressed = Compress(body, encoding);
      if (compressed.ok()) {
        body = std::move(*compressed);
      } else {
        encoding = "identity";  // an uncompressed answer beats none
      }
    }

    // The headers must be set before WriteHeader. Content-Encoding is sent only for a compressed
    // body.
    w.SetHeader("Content-Type", FormatContentType(format));
    if (encoding != "identity") w.SetHeader("Content-Encoding", encoding);
    w.WriteHeader(200);
    (void)w.Write(body);
  };
}

}  // namespace skelvar::exposition
