/*
 * Checks SaturatingAdd, which adds a duration to a steady_clock time point and clamps at the
 * clock's min or max instead of overflowing, and DeadlineAfter, which maps the largest nanosecond
 * setting to a deadline that never comes.
 */
#include "common/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace skelvar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TP = Clock::time_point;

TEST(SaturatingAdd, AddsExactlyInRangeAndClampsAtBothEnds) {
  const TP now = Clock::now();
  // From the epoch this lands exactly on TP::max(), and from a positive now the sum would pass it,
  // so both cases expect max.
  const auto max_ns = std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  struct Case {
    const char* what;
    TP from;
    std::chrono::nanoseconds d;
    TP want;
  };
  // Cases next to each end check that clamping starts only past the limit: TP::max() - 1ns plus
  // 1ns is exactly max, and the most negative duration from a positive now still fits, so no clamp
  // happens.
  const Case cases[] = {
      {"a second", now, 1s, now + 1s},
      {"zero", now, 0ns, now},
      {"back a second", now, -1s, now - 1s},
      {"the largest Go duration from now", now, max_ns, TP::max()},
      {"the largest Go duration from the epoch", TP{}, max_ns, TP::max()},
      {"one tick short of the end", TP::max() - 1ns, 1ns, TP::max()},
      {"the most negative from now", now, std::chrono::nanoseconds::min(),
       TP(now.time_since_epoch() + std::chrono::nanoseconds::min())},
      {"back past the start", TP::min() + 1ns, -1s, TP::min()},
      {"from the end back", TP::max(), -1s, TP::max() - 1s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaturatingAdd(c.from, c.d).time_since_epoch().count(),
              c.want.time_since_epoch().count())
        << c.what;
  }
}

TEST(SaturatingAdd, CoarseUnitsThatDoNotFitNanosecondsSaturate) {
  const TP now = Clock::now();
  // 3e6 hours is more nanoseconds than an int64 holds: the multiplication alone overflows.
  EXPECT_EQ(SaturatingAdd(now, std::chrono::hours(3'000'000)), TP::max());
  EXPECT_EQ(SaturatingAdd(now, std::chrono::hours(-3'000'000)), TP::min());
  EXPECT_EQ(SaturatingAdd(now, std::chrono::hours(1)), now + 1h);
  // A floating duration too large for any count must clamp to max, while 0.5 s converts exactly to
  // 500 ms.
  EXPECT_EQ(SaturatingAdd(now, std::chrono::duration<double>(1e30)), TP::max());
  EXPECT_EQ(SaturatingAdd(now, std::chrono::duration<double>(0.5)), now + 500ms);
}

TEST(DeadlineAfter, TheLargestSettingIsNeverAndZeroIsNow) {
  const TP before = Clock::now();
  EXPECT_EQ(DeadlineAfter(std::chrono::nanoseconds::max()), TP::max());
  const TP zero = DeadlineAfter(0ns);
  EXPECT_GE(zero, before);
  EXPECT_LE(zero, Clock::now());
}

}  // namespace
}  // namespace skelvar
