#include "exposition/gatherer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <span>
#include <utility>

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

// The families gathered so far, in arrival order, with an index sorted by name: a scrape
// gathers every family anew, and a map would cost a node and a copy of the name for each.
class FamilyMap {
 public:
  const prometheus::MetricFamily* Find(std::string_view name) const {
    auto at = LowerBound(name);
    return at != by_name_.end() && families_[*at].name == name ? &families_[*at] : nullptr;
  }
  prometheus::MetricFamily* Find(std::string_view name) {
    return const_cast<prometheus::MetricFamily*>(std::as_const(*this).Find(name));
  }
  // Room for `more` families beyond those present.
  void Reserve(size_t more) {
    families_.reserve(families_.size() + more);
    by_name_.reserve(by_name_.size() + more);
  }
  // `family` has a name not yet present. The reference lasts until the next Add.
  prometheus::MetricFamily& Add(prometheus::MetricFamily family) {
    auto at = LowerBound(family.name);
    by_name_.insert(at, families_.size());
    return families_.emplace_back(std::move(family));
  }
  // The families with metrics, by name, each one's metrics in order.
  std::vector<prometheus::MetricFamily> TakeSorted() {
    std::vector<prometheus::MetricFamily> out;
    out.reserve(families_.size());
    for (size_t i : by_name_) {
      prometheus::MetricFamily& mf = families_[i];
      if (mf.metric.empty()) continue;
      if (mf.metric.size() > 1) std::stable_sort(mf.metric.begin(), mf.metric.end(), MetricLess);
      out.push_back(std::move(mf));
    }
    return out;
  }

 private:
  std::vector<size_t>::const_iterator LowerBound(std::string_view name) const {
    return std::lower_bound(by_name_.begin(), by_name_.end(), name,
                            [this](size_t i, std::string_view n) { return families_[i].name < n; });
  }

  std::vector<prometheus::MetricFamily> families_;
  std::vector<size_t> by_name_;  // indices into families_
};

bool SameLabels(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  if (a.label.size() != b.label.size()) return false;
  for (size_t i = 0; i < a.label.size(); ++i) {
    if (a.label[i].name != b.label[i].name || a.label[i].value != b.label[i].value) return false;
  }
  return true;
}

// The series accepted so far, as hashes of name and labels in an open-addressed table (one
// allocation per gather instead of a key string and a node per series). A hash already
// there is confirmed against the family's metrics, so a collision costs a scan, never a
// wrong error.
class SeenSeries {
 public:
  // False when one of `accepted`, the metrics of `family` filed so far, has the labels of
  // `m` (sorted by name).
  bool Insert(const prometheus::MetricFamily& family,
              std::span<const prometheus::ClientMetric> accepted,
              const prometheus::ClientMetric& m) {
    uint64_t h = Hash(family.name, m);
    if (slots_.empty() || (used_ + 1) * 2 > slots_.size()) Grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = h;
        ++used_;
        return true;
      }
      if (slots_[i] == h) {
        for (const auto& other : accepted) {
          if (SameLabels(other, m)) return false;
        }
        return true;
      }
    }
  }

 private:
  static uint64_t Mix(uint64_t h, std::string_view s) {
    h ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
  static uint64_t Hash(std::string_view name, const prometheus::ClientMetric& m) {
    uint64_t h = Mix(0, name);
    for (const auto& l : m.label) h = Mix(Mix(h, l.name), l.value);
    return h == 0 ? 1 : h;  // 0 marks an empty slot
  }
  void Grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
    size_t mask = slots_.size() - 1;
    for (uint64_t h : old) {
      if (h == 0) continue;
      size_t i = h & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = h;
    }
  }

  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

// A histogram or summary exposes extra series (_count, _sum, _bucket) that must not clash
// with another family's name.
Error CheckSuffixCollisions(const prometheus::MetricFamily& mf, const FamilyMap& families) {
  const std::string& name = mf.name;
  std::string base;
  if (name.ends_with("_count")) {
    base = name.substr(0, name.size() - 6);
  } else if (name.ends_with("_sum")) {
    base = name.substr(0, name.size() - 4);
  } else if (name.ends_with("_bucket")) {
    base = name.substr(0, name.size() - 7);
  }
  if (!base.empty()) {
    if (const prometheus::MetricFamily* other = families.Find(base)) {
      if (other->type == prometheus::MetricType::Summary && !name.ends_with("_bucket"))
        return Error::New(fmt::format(
            "collected metric named {} collides with previously collected summary named {}",
            GoQuote(name), GoQuote(base)));
      if (other->type == prometheus::MetricType::Histogram)
        return Error::New(fmt::format(
            "collected metric named {} collides with previously collected histogram named {}",
            GoQuote(name), GoQuote(base)));
    }
  }
  if (mf.type == prometheus::MetricType::Summary || mf.type == prometheus::MetricType::Histogram) {
    for (const char* suffix : {"_count", "_sum"}) {
      if (families.Find(name + suffix))
        return Error::New(fmt::format(
            "collected histogram or summary named {} collides with previously collected metric "
            "named {}",
            GoQuote(name), GoQuote(name + suffix)));
    }
  }
  if (mf.type == prometheus::MetricType::Histogram && families.Find(name + "_bucket"))
    return Error::New(fmt::format(
        "collected histogram named {} collides with previously collected metric named {}",
        GoQuote(name), GoQuote(name + "_bucket")));
  return Error();
}

// `m` has its labels sorted by name; `accepted` are the metrics of `mf` filed before it.
Error CheckMetricConsistency(const prometheus::MetricFamily& mf,
                             std::span<const prometheus::ClientMetric> accepted,
                             const prometheus::ClientMetric& m, SeenSeries& seen) {
  const std::string& name = mf.name;
  std::string_view previous;
  bool first = true;
  for (const auto& l : m.label) {
    if (!first && l.name == previous)
      return Error::New(
          fmt::format("collected metric {} {{ {}}} has two or more labels with the same name: {}",
                      GoQuote(name), MetricText(m, mf.type), l.name));
    if (!IsValidLabelName(l.name) || l.name.rfind("__", 0) == 0)
      return Error::New(
          fmt::format("collected metric {} {{ {}}} has a label with an invalid name: {}",
                      GoQuote(name), MetricText(m, mf.type), l.name));
    if ((mf.type == prometheus::MetricType::Summary && l.name == "quantile") ||
        (mf.type == prometheus::MetricType::Histogram && l.name == "le"))
      return Error::New(
          fmt::format("collected metric {} {{ {}}} must not have an explicit {} label",
                      GoQuote(name), MetricText(m, mf.type), GoQuote(l.name)));
    if (!IsValidUtf8(l.value))
      return Error::New(fmt::format(
          "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
          GoQuote(name), MetricText(m, mf.type), GoQuote(l.name), GoQuote(l.value)));
    previous = l.name;
    first = false;
  }
  if (!seen.Insert(mf, accepted, m))
    return Error::New(fmt::format(
        "collected metric {} {{ {}}} was collected before with the same name and label values",
        GoQuote(name), MetricText(m, mf.type)));
  return Error();
}

void SortLabels(prometheus::ClientMetric& metric) {
  // std::stable_sort takes a buffer from the heap even for one element.
  if (metric.label.size() > 1)
    std::stable_sort(metric.label.begin(), metric.label.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
}

// Files the metrics of one collected family under its name, or lists why each one cannot
// be. What decides that for one metric decides it for all of a family's metrics (name,
// help, type, collisions), so it is worked out once per family; the name and help move
// into a new family instead of being copied, since a scrape gathers every family anew.
void AddFamily(prometheus::MetricFamily& in, FamilyMap& families, SeenSeries& seen,
               std::vector<std::string>& errors) {
  if (in.metric.empty()) return;
  if (!IsValidMetricName(in.name)) {
    for (size_t i = 0; i < in.metric.size(); ++i)
      errors.push_back(fmt::format("{} is not a valid metric name", GoQuote(in.name)));
    return;
  }
  prometheus::MetricFamily* family = families.Find(in.name);
  if (family != nullptr) {
    const prometheus::MetricFamily& existing = *family;
    if (existing.help != in.help) {
      for (const auto& metric : in.metric)
        errors.push_back(fmt::format("collected metric {} {} has help {} but should have {}",
                                     in.name, MetricText(metric, in.type), GoQuote(in.help),
                                     GoQuote(existing.help)));
      return;
    }
    if (existing.type != in.type) {
      for (const auto& metric : in.metric)
        errors.push_back(fmt::format("collected metric {} {} should be a {}", in.name,
                                     MetricText(metric, in.type), NamesOf(existing.type).go_name));
      return;
    }
  } else {
    prometheus::MetricFamily fresh;
    fresh.name = std::move(in.name);
    fresh.help = std::move(in.help);
    fresh.type = in.type;
    if (Error err = CheckSuffixCollisions(fresh, families)) {
      for (size_t i = 0; i < in.metric.size(); ++i) errors.push_back(err.text());
      return;
    }
    family = &families.Add(std::move(fresh));
    // A new family takes the collected metrics whole, and those that fail their checks are
    // dropped in place: no second vector and no move of each metric, as every scrape
    // gathers every family anew.
    family->metric.swap(in.metric);
    std::vector<prometheus::ClientMetric>& metrics = family->metric;
    size_t kept = 0;
    for (size_t i = 0; i < metrics.size(); ++i) {
      SortLabels(metrics[i]);
      if (Error err = CheckMetricConsistency(*family, {metrics.data(), kept}, metrics[i], seen)) {
        errors.push_back(err.text());
        continue;
      }
      if (kept != i) metrics[kept] = std::move(metrics[i]);
      ++kept;
    }
    metrics.erase(metrics.begin() + static_cast<std::ptrdiff_t>(kept), metrics.end());
    return;
  }
  for (auto& metric : in.metric) {
    SortLabels(metric);
    if (Error err = CheckMetricConsistency(*family, family->metric, metric, seen)) {
      errors.push_back(err.text());
      continue;
    }
    family->metric.push_back(std::move(metric));
  }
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
  std::string_view digits = s.substr(s.find('e') + 1);
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes no plus sign
  int exponent = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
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
  SeenSeries seen;

  for (const auto& collector : collectors) {
    std::vector<prometheus::MetricFamily> collected;
    try {
      collected = collector->Collect();
    } catch (const std::exception& e) {
      errors.push_back(fmt::format("error collecting metrics: {}", e.what()));
      continue;
    }
    families.Reserve(collected.size());
    for (auto& in : collected) AddFamily(in, families, seen, errors);
  }

  if (!errors.empty()) {
    std::string text = fmt::format("{} error(s) occurred:", errors.size());
    for (const auto& e : errors) text += "\n* " + e;
    return Error::New(std::move(text));
  }

  return families.TakeSorted();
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
