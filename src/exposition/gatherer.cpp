#include "exposition/gatherer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>

#include "common/ascii.h"
#include "common/strings.h"
#include "exposition/metric_type.h"
#include "metrics/registry.h"

namespace skelvar::exposition {

namespace {

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t rune = DecodeRune(text, i, size);
    // DecodeRune reports an invalid sequence as U+FFFD of one byte; a real U+FFFD is three.
    if (rune == 0xFFFD && size == 1) return false;
    i += size;
  }
  return true;
}

// A one-line rendering of a metric for error texts, in the spirit of the protobuf text
// form the Go client prints there.
std::string MetricText(const prometheus::ClientMetric& m, prometheus::MetricType type) {
  std::string out;
  auto sep = [&out] {
    if (!out.empty()) out += ' ';
  };
  for (const auto& l : m.label) {
    sep();
    out += fmt::format("label:{{name:{} value:{}}}", GoQuote(l.name), GoQuote(l.value));
  }
  sep();
  switch (type) {
    case prometheus::MetricType::Counter:
      out += fmt::format("counter:{{value:{}}}", FormatFloat(m.counter.value));
      break;
    case prometheus::MetricType::Gauge:
      out += fmt::format("gauge:{{value:{}}}", FormatFloat(m.gauge.value));
      break;
    case prometheus::MetricType::Untyped:
      out += fmt::format("untyped:{{value:{}}}", FormatFloat(m.untyped.value));
      break;
    case prometheus::MetricType::Summary:
      out += fmt::format("summary:{{sample_count:{} sample_sum:{}", m.summary.sample_count,
                         FormatFloat(m.summary.sample_sum));
      for (const auto& q : m.summary.quantile)
        out += fmt::format(" quantile:{{quantile:{} value:{}}}", FormatFloat(q.quantile),
                           FormatFloat(q.value));
      out += '}';
      break;
    case prometheus::MetricType::Histogram:
      out += fmt::format("histogram:{{sample_count:{} sample_sum:{}", m.histogram.sample_count,
                         FormatFloat(m.histogram.sample_sum));
      for (const auto& b : m.histogram.bucket)
        out += fmt::format(" bucket:{{cumulative_count:{} upper_bound:{}}}", b.cumulative_count,
                           FormatFloat(b.upper_bound));
      out += '}';
      break;
  }
  if (m.timestamp_ms != 0) out += fmt::format(" timestamp_ms:{}", m.timestamp_ms);
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

using FamilyMap = std::map<std::string, prometheus::MetricFamily, std::less<>>;

// A histogram or summary exposes extra series (_count, _sum, _bucket) that must not clash
// with another family's name.
Error CheckSuffixCollisions(const prometheus::MetricFamily& mf, const FamilyMap& families) {
  const std::string& name = mf.name;
  std::string base;
  if (EndsWith(name, "_count")) {
    base = name.substr(0, name.size() - 6);
  } else if (EndsWith(name, "_sum")) {
    base = name.substr(0, name.size() - 4);
  } else if (EndsWith(name, "_bucket")) {
    base = name.substr(0, name.size() - 7);
  }
  if (!base.empty()) {
    auto it = families.find(base);
    if (it != families.end()) {
      if (it->second.type == prometheus::MetricType::Summary && !EndsWith(name, "_bucket"))
        return Error::New(fmt::format(
            "collected metric named {} collides with previously collected summary named {}",
            GoQuote(name), GoQuote(base)));
      if (it->second.type == prometheus::MetricType::Histogram)
        return Error::New(fmt::format(
            "collected metric named {} collides with previously collected histogram named {}",
            GoQuote(name), GoQuote(base)));
    }
  }
  if (mf.type == prometheus::MetricType::Summary ||
      mf.type == prometheus::MetricType::Histogram) {
    for (const char* suffix : {"_count", "_sum"}) {
      if (families.count(name + suffix))
        return Error::New(fmt::format(
            "collected histogram or summary named {} collides with previously collected metric "
            "named {}",
            GoQuote(name), GoQuote(name + suffix)));
    }
  }
  if (mf.type == prometheus::MetricType::Histogram && families.count(name + "_bucket"))
    return Error::New(fmt::format(
        "collected histogram named {} collides with previously collected metric named {}",
        GoQuote(name), GoQuote(name + "_bucket")));
  return Error();
}

// `m` has its labels sorted by name.
Error CheckMetricConsistency(const prometheus::MetricFamily& mf,
                             const prometheus::ClientMetric& m, std::set<std::string>& seen) {
  const std::string& name = mf.name;
  std::string_view previous;
  bool first = true;
  for (const auto& l : m.label) {
    if (!first && l.name == previous)
      return Error::New(fmt::format(
          "collected metric {} {{ {}}} has two or more labels with the same name: {}",
          GoQuote(name), MetricText(m, mf.type), l.name));
    if (!IsValidLabelName(l.name) || l.name.rfind("__", 0) == 0)
      return Error::New(
          fmt::format("collected metric {} {{ {}}} has a label with an invalid name: {}",
                      GoQuote(name), MetricText(m, mf.type), l.name));
    if ((mf.type == prometheus::MetricType::Summary && l.name == "quantile") ||
        (mf.type == prometheus::MetricType::Histogram && l.name == "le"))
      return Error::New(fmt::format("collected metric {} {{ {}}} must not have an explicit {} label",
                                    GoQuote(name), MetricText(m, mf.type), GoQuote(l.name)));
    if (!IsValidUtf8(l.value))
      return Error::New(fmt::format(
          "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
          GoQuote(name), MetricText(m, mf.type), GoQuote(l.name), GoQuote(l.value)));
    previous = l.name;
    first = false;
  }
  std::string key = name;
  for (const auto& l : m.label) {
    key += '\xff';
    key += l.name;
    key += '\xff';
    key += l.value;
  }
  if (!seen.insert(std::move(key)).second)
    return Error::New(fmt::format(
        "collected metric {} {{ {}}} was collected before with the same name and label values",
        GoQuote(name), MetricText(m, mf.type)));
  return Error();
}

// Label values in order; fewer labels first; equal sets by timestamp, missing ones last.
bool MetricLess(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (size_t i = 0; i < a.label.size(); ++i) {
    if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
  }
  if (a.timestamp_ms == 0) return false;
  if (b.timestamp_ms == 0) return true;
  return a.timestamp_ms < b.timestamp_ms;
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = ascii::IsAlpha(c) || c == '_' || c == ':' || (i > 0 && ascii::IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = ascii::IsAlpha(c) || c == '_' || (i > 0 && ascii::IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exponent = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  // Shortest digits; exponent form when the exponent is below -4 or at least 6.
  if (exponent < -4 || exponent >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

Error Gatherer::Register(std::shared_ptr<prometheus::Collectable> collector) {
  if (!collector) return Error::New("cannot register a missing collector");
  MutexLock lock(&mu_);
  collectors_.push_back(std::move(collector));
  return Error();
}

Result<std::vector<prometheus::MetricFamily>> Gatherer::Gather() const {
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors;
  {
    MutexLock lock(&mu_);
    collectors = collectors_;
  }

  std::vector<std::string> errors;
  FamilyMap families;
  std::set<std::string> seen;

  for (const auto& collector : collectors) {
    std::vector<prometheus::MetricFamily> collected;
    try {
      collected = collector->Collect();
    } catch (const std::exception& e) {
      errors.push_back(fmt::format("error collecting metrics: {}", e.what()));
      continue;
    }
    for (auto& in : collected) {
      for (auto& metric : in.metric) {
        if (!IsValidMetricName(in.name)) {
          errors.push_back(fmt::format("{} is not a valid metric name", GoQuote(in.name)));
          continue;
        }
        auto it = families.find(in.name);
        if (it != families.end()) {
          const prometheus::MetricFamily& existing = it->second;
          if (existing.help != in.help) {
            errors.push_back(fmt::format("collected metric {} {} has help {} but should have {}",
                                         in.name, MetricText(metric, in.type), GoQuote(in.help),
                                         GoQuote(existing.help)));
            continue;
          }
          if (existing.type != in.type) {
            errors.push_back(fmt::format("collected metric {} {} should be a {}", in.name,
                                         MetricText(metric, in.type), NamesOf(existing.type).go_name));
            continue;
          }
        } else {
          prometheus::MetricFamily fresh;
          fresh.name = in.name;
          fresh.help = in.help;
          fresh.type = in.type;
          if (Error err = CheckSuffixCollisions(fresh, families)) {
            errors.push_back(err.text());
            continue;
          }
          it = families.emplace(in.name, std::move(fresh)).first;
        }
        std::stable_sort(metric.label.begin(), metric.label.end(),
                         [](const auto& a, const auto& b) { return a.name < b.name; });
        if (Error err = CheckMetricConsistency(it->second, metric, seen)) {
          errors.push_back(err.text());
          continue;
        }
        it->second.metric.push_back(std::move(metric));
      }
    }
  }

  if (!errors.empty()) {
    std::string text = fmt::format("{} error(s) occurred:", errors.size());
    for (const auto& e : errors) text += "\n* " + e;
    return Error::New(std::move(text));
  }

  std::vector<prometheus::MetricFamily> out;
  out.reserve(families.size());
  for (auto& [name, mf] : families) {  // the map keeps names sorted
    if (mf.metric.empty()) continue;
    std::stable_sort(mf.metric.begin(), mf.metric.end(), MetricLess);
    out.push_back(std::move(mf));
  }
  return out;
}

void RegisterPrometheus(Gatherer& gatherer, std::shared_ptr<metrics::Registry> registry) {
  Error err = registry ? gatherer.Register(registry)
                       : Error::New("the exporter collector registry was never created");
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::abort();
  }
}

}  // namespace skelvar::exposition
