// The collector registry: members collected in registration order, snapshots, and
// registration from inside a collection.
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/fake_metric.h"

namespace skelvar::metrics {
namespace {

using testing::FakeMetric;
using testing::Family;

// Two collectors with one gauge family each, named so that alphabetical order (a_metric before
// b_metric) differs from registration order; the sink order shows the registry keeps registration
// order and does not sort by name.
TEST(RegistryTest, CollectsMembersInRegistrationOrderOnEveryScrape) {
  std::vector<std::string> calls;
  auto reg = std::make_shared<Registry>();
  reg->Register(std::make_shared<FakeMetric>(
      "first", std::vector{Family("b_metric", prometheus::MetricType::Gauge, {{}})}, &calls));
  reg->Register(std::make_shared<FakeMetric>(
      "second", std::vector{Family("a_metric", prometheus::MetricType::Gauge, {{}})}, &calls));
  std::vector<prometheus::MetricFamily> sink = reg->Collect();
  ASSERT_EQ(sink.size(), 2u);
  EXPECT_EQ(sink[0].name, "b_metric");
  EXPECT_EQ(sink[1].name, "a_metric");
  (void)reg->Collect();
  // The shared log shows that each scrape calls every member exactly once, in registration order,
  // so two Collect calls give four entries.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second"}));
}

// GetMetrics hands back a copy of the member list: a vector taken before the second Register still
// holds one member.
TEST(RegistryTest, GetMetricsIsASnapshot) {
  Registry reg;
  reg.Register(std::make_shared<FakeMetric>("a", std::vector<prometheus::MetricFamily>{}));
  auto before = reg.GetMetrics();
  reg.Register(std::make_shared<FakeMetric>("b", std::vector<prometheus::MetricFamily>{}));
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(reg.GetMetrics().size(), 2u);
}

// A collector may register another one while it is being collected: the lock is not held.
class RegisteringMetric : public Metric {
 public:
  explicit RegisteringMetric(Registry* reg) : reg_(reg) {}
  // Register and GetMetrics both run on the same registry while that registry is inside Collect;
  // the test finishing at all is part of what it checks.
  void Collect(std::vector<prometheus::MetricFamily>&) override {
    reg_->Register(std::make_shared<FakeMetric>("late", std::vector<prometheus::MetricFamily>{}));
    (void)reg_->GetMetrics();
  }
  void Describe(std::vector<prometheus::MetricFamily>&) override {}

 private:
  Registry* reg_;
};

TEST(RegistryTest, CollectorMayRegisterWhileCollected) {
  Registry reg;
  reg.Register(std::make_shared<RegisteringMetric>(&reg));
  (void)reg.Collect();
  // The collector added during the scrape stays registered afterwards: the original plus "late"
  // makes two.
  EXPECT_EQ(reg.GetMetrics().size(), 2u);
}

}  // namespace
}  // namespace skelvar::metrics
