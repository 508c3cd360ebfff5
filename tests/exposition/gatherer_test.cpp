/*
 * Tests Gatherer, which takes collectors through Register and merges all their families on each
 * Gather. Gather validates names, labels, help, types and series uniqueness, and sorts the result.
 * It returns either the families or one error whose text counts and lists every problem in a
 * Go-style "N error(s) occurred" form. RegisterPrometheus connects a metrics::Registry to a
 * gatherer. The name checks and FormatFloat are tested directly.
 */
#include "exposition/gatherer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "metrics/fake_metric.h"
#include "metrics/registry.h"

namespace skelvar::exposition {

using metrics::Metric;
using metrics::Registry;
using metrics::testing::FakeMetric;
using metrics::testing::Family;
namespace {

TEST(RegistryTest, EmptyRegistryGathersNothing) {
  Gatherer g;
  // A registry with nothing in it must yield an ok result with no families, not an error.
  ASSERT_FALSE(g.Register(std::make_shared<Registry>()));
  auto got = g.Gather();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->empty());
}

// Four threads call Gather 200 times each while the main thread registers 50 metrics. Every gather
// must succeed, however many metrics it sees at that moment.
TEST(RegistryTest, ConcurrentScrapesAndRegistration) {
  auto reg = std::make_shared<Registry>();
  Gatherer g;
  ASSERT_FALSE(g.Register(reg));
  std::vector<std::thread> scrapers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    scrapers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!g.Gather().ok()) ++failures;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // All 50 metrics are registered under the name "m", but their families m0 to m49 differ. The
    // final gather returning 50 families shows that every one of them was kept.
    reg->Register(std::make_shared<FakeMetric>(
        "m", std::vector{Family("m" + std::to_string(i), prometheus::MetricType::Gauge, {{}})}));
  }
  for (auto& t : scrapers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = g.Gather();
  ASSERT_TRUE(got.ok());
  // Runs after every thread has joined, so all 50 registrations are visible.
  EXPECT_EQ(got->size(), 50u);
}

TEST(RegistryTest, RegisterPrometheusTakesUndeclaredMetrics) {
  auto registry = std::make_shared<metrics::Registry>();
  registry->Register(std::make_shared<FakeMetric>(
      "x",
      std::vector{Family("undeclared_total", prometheus::MetricType::Counter, {{{"code", "0"}}})}));
  Gatherer g;
  // Unlike Register, this returns nothing to check. The family still has to show up in Gather.
  RegisterPrometheus(g, registry);
  auto got = g.Gather();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "undeclared_total");
}

TEST(GathererTest, RefusesAMissingCollector) {
  Gatherer g;
  // true means the collector was refused.
  EXPECT_TRUE(g.Register(nullptr));
}

// "alpha" and "zeta" come from two metrics and are merged into one family each. "empty", which has
// no series, is dropped.
TEST(GathererTest, MergesSortsAndDropsEmptyFamilies) {
  using L = prometheus::ClientMetric::Label;
  auto reg = std::make_shared<Registry>();
  reg->Register(std::make_shared<FakeMetric>(
      "one",
      std::vector{Family("zeta", prometheus::MetricType::Gauge, {{L{"b", "2"}, L{"a", "9"}}}),
                  Family("alpha", prometheus::MetricType::Counter, {{L{"code", "3"}}}),
                  Family("empty", prometheus::MetricType::Gauge, {})}));
  reg->Register(std::make_shared<FakeMetric>(
      "two",
      std::vector{
          Family("alpha", prometheus::MetricType::Counter, {{L{"code", "10"}}, {L{"code", "0"}}}),
          Family("zeta", prometheus::MetricType::Gauge, {{L{"a", "1"}, L{"b", "5"}}})}));
  Gatherer g;
  ASSERT_FALSE(g.Register(reg));
  auto got = g.Gather();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  const auto& alpha = (*got)[0];
  EXPECT_EQ(alpha.name, "alpha");
  ASSERT_EQ(alpha.metric.size(), 3u);
  // Sorted by label value as text, like the Go client.
  EXPECT_EQ(alpha.metric[0].label[0].value, "0");
  EXPECT_EQ(alpha.metric[1].label[0].value, "10");
  EXPECT_EQ(alpha.metric[2].label[0].value, "3");
  const auto& zeta = (*got)[1];
  ASSERT_EQ(zeta.metric.size(), 2u);
  // Labels sorted by name, then metrics by values in that order.
  EXPECT_EQ(zeta.metric[0].label[0].name, "a");
  EXPECT_EQ(zeta.metric[0].label[0].value, "1");
  EXPECT_EQ(zeta.metric[1].label[0].value, "9");
  EXPECT_EQ(zeta.metric[1].label[1].name, "b");
}

// Each case breaks one rule and expects exactly one error line. The error text prints the
// offending metric with its labels sorted, which is why the "another order" case shows a before b.
// Reserved names beginning with "__" count as invalid label names. A histogram or summary collides
// with a family named after one of its suffixes, in either order.
TEST(GathererTest, ReportsEveryBrokenRuleAsAGoStyleError) {
  using L = prometheus::ClientMetric::Label;
  using T = prometheus::MetricType;
  struct Case {
    const char* what;
    std::vector<prometheus::MetricFamily> families;
    std::string want;
  } cases[] = {
      {"bad metric name", {Family("1abc", T::Gauge, {{}})}, "\"1abc\" is not a valid metric name"},
      {"empty metric name", {Family("", T::Gauge, {{}})}, "\"\" is not a valid metric name"},
      {"bad label name",
       {Family("m", T::Gauge, {{L{"bad-name", "v"}}})},
       "collected metric \"m\" { label:{name:\"bad-name\" value:\"v\"} gauge:{value:1}} has a "
       "label with an invalid name: bad-name"},
      {"reserved label name",
       {Family("m", T::Gauge, {{L{"__x", "v"}}})},
       "collected metric \"m\" { label:{name:\"__x\" value:\"v\"} gauge:{value:1}} has a label "
       "with an invalid name: __x"},
      {"repeated label",
       {Family("m", T::Gauge, {{L{"a", "1"}, L{"a", "2"}}})},
       "collected metric \"m\" { label:{name:\"a\" value:\"1\"} label:{name:\"a\" value:\"2\"} "
       "gauge:{value:1}} has two or more labels with the same name: a"},
      {"invalid utf-8 value",
       {Family("m", T::Gauge, {{L{"a", "\xff"}}})},
       "collected metric \"m\" { label:{name:\"a\" value:\"\\xff\"} gauge:{value:1}} has a "
       "label named \"a\" whose value is not utf8: \"\\xff\""},
      {"same series twice",
       {Family("m", T::Counter, {{L{"a", "1"}}, {L{"a", "1"}}})},
       "collected metric \"m\" { label:{name:\"a\" value:\"1\"} counter:{value:2}} was "
       "collected before with the same name and label values"},
      {"same series in two families of one name",
       {Family("m", T::Counter, {{L{"a", "1"}}}), Family("m", T::Counter, {{L{"a", "1"}}})},
       "collected metric \"m\" { label:{name:\"a\" value:\"1\"} counter:{value:1}} was "
       "collected before with the same name and label values"},
      {"same series, labels in another order",
       {Family("m", T::Counter, {{L{"b", "2"}, L{"a", "1"}}, {L{"a", "1"}, L{"b", "2"}}})},
       "collected metric \"m\" { label:{name:\"a\" value:\"1\"} label:{name:\"b\" "
       "value:\"2\"} counter:{value:2}} was collected before with the same name and label "
       "values"},
      {"help differs",
       {Family("m", T::Gauge, {{}}, "one"), Family("m", T::Gauge, {{L{"a", "1"}}}, "two")},
       "collected metric m label:{name:\"a\" value:\"1\"} gauge:{value:1} has help \"two\" but "
       "should have \"one\""},
      {"type differs",
       {Family("m", T::Gauge, {{}}), Family("m", T::Counter, {{L{"a", "1"}}})},
       "collected metric m label:{name:\"a\" value:\"1\"} counter:{value:1} should be a Gauge"},
      {"histogram then its _count",
       {Family("h", T::Histogram, {{}}), Family("h_count", T::Gauge, {{}})},
       "collected metric named \"h_count\" collides with previously collected histogram named "
       "\"h\""},
      {"_sum then a summary",
       {Family("s_sum", T::Gauge, {{}}), Family("s", T::Summary, {{}})},
       "collected histogram or summary named \"s\" collides with previously collected metric "
       "named \"s_sum\""},
      {"_bucket then a histogram",
       {Family("h_bucket", T::Gauge, {{}}), Family("h", T::Histogram, {{}})},
       "collected histogram named \"h\" collides with previously collected metric named "
       "\"h_bucket\""},
      {"explicit le on a histogram",
       {Family("h", T::Histogram, {{L{"le", "1"}}})},
       "collected metric \"h\" { label:{name:\"le\" value:\"1\"} histogram:{sample_count:0 "
       "sample_sum:0}} must not have an explicit \"le\" label"},
  };
  // A fresh registry and gatherer per case keeps errors from one case out of the next case's
  // count.
  for (auto& c : cases) {
    auto reg = std::make_shared<Registry>();
    reg->Register(std::make_shared<FakeMetric>("x", c.families));
    Gatherer g;
    ASSERT_FALSE(g.Register(reg));
    auto got = g.Gather();
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().text(), "1 error(s) occurred:\n* " + c.want) << c.what;
  }
}

// Enough series to make the gatherer's bookkeeping grow several times: one label set under
// two names is two series, and a repeat after all of them is still caught.
TEST(GathererTest, TellsRepeatedSeriesFromManyDistinctOnes) {
  using L = prometheus::ClientMetric::Label;
  std::vector<std::vector<L>> series;
  // 500 distinct values of label "i" under one family.
  for (int i = 0; i < 500; ++i) series.push_back({L{"i", std::to_string(i)}});
  auto reg = std::make_shared<Registry>();
  // The same label sets under "m" and "n" give 1000 distinct series, and none of them may be
  // reported as repeated.
  reg->Register(std::make_shared<FakeMetric>(
      "x", std::vector{Family("m", prometheus::MetricType::Gauge, series),
                       Family("n", prometheus::MetricType::Gauge, series)}));
  Gatherer g;
  ASSERT_FALSE(g.Register(reg));
  auto got = g.Gather();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].metric.size(), 500u);
  EXPECT_EQ((*got)[1].metric.size(), 500u);

  // A second metric adds n{i="7"}, which already exists. The repeat must be caught even after 1000
  // distinct series have been seen.
  reg->Register(std::make_shared<FakeMetric>(
      "y", std::vector{Family("n", prometheus::MetricType::Gauge, {{L{"i", "7"}}})}));
  got = g.Gather();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "1 error(s) occurred:\n* collected metric \"n\" { label:{name:\"i\" value:\"7\"} "
            "gauge:{value:1}} was collected before with the same name and label values");
}

TEST(GathererTest, ListsSeveralErrorsAndSurvivesAThrowingCollector) {
  class Throwing : public prometheus::Collectable {
   public:
    // The gatherer must catch this exception and report it as an error, not let it escape Gather.
    std::vector<prometheus::MetricFamily> Collect() const override {
      throw std::runtime_error("broker unreachable");
    }
  };
  auto reg = std::make_shared<Registry>();
  reg->Register(std::make_shared<FakeMetric>(
      "x", std::vector{Family("bad name", prometheus::MetricType::Gauge, {{}}),
                       Family("ok", prometheus::MetricType::Gauge, {{}})}));
  Gatherer g;
  // Collectors are registered in this order, and the listed errors follow it: the collection
  // failure first, then the bad name from reg. The valid "ok" family adds nothing.
  ASSERT_FALSE(g.Register(std::make_shared<Throwing>()));
  ASSERT_FALSE(g.Register(reg));
  auto got = g.Gather();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "2 error(s) occurred:\n* error collecting metrics: broker unreachable\n* \"bad "
            "name\" is not a valid metric name");
}

// Metric names may contain colons but label names may not. Both reject a leading digit, the empty
// string, '-', space and non-ASCII letters. A leading underscore and upper-case letters are
// allowed in both.
TEST(GathererTest, NameRules) {
  struct Case {
    const char* name;
    bool metric;
    bool label;
  } cases[] = {
      {"abc", true, true},  {"_x1", true, true},    {"a:b", true, false},  {":a", true, false},
      {"1a", false, false}, {"", false, false},     {"a-b", false, false}, {"a b", false, false},
      {"ä", false, false},  {"A_Z_09", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(IsValidLabelName(c.name), c.label) << c.name;
  }
}

// The cases show the rules: the fewest digits that still identify the double (0.1 + 0.2 needs 17).
// Values from 1e-4 up to below 1e6 print plainly; outside that range the output switches to
// exponent form with a sign and at least two digits, as in 1e+06 and 1e-05. Infinities print as
// +Inf and -Inf, NaN as NaN.
TEST(GathererTest, FormatFloatLikeGo) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {42.303, "42.303"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-10, "1.5e-10"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // The expected string labels a failure, since the double alone can be hard to read.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace skelvar::exposition
