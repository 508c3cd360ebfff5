#include "common/in_flight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/event.h"

namespace skelvar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(InFlightTest, IdleClosesAtOnceAndRefusesEveryLaterCall) {
  InFlight in_flight;
  {
    InFlight::Scope call = in_flight.Enter();
    EXPECT_TRUE(call);
    EXPECT_EQ(in_flight.Count(), 1u);
  }
  EXPECT_EQ(in_flight.Count(), 0u);
  // A deadline already past: an idle set needs no wait.
  EXPECT_EQ(in_flight.CloseWhenIdle(Clock::now() - 1s), 0u);
  InFlight::Scope late = in_flight.Enter();
  EXPECT_FALSE(late);
  EXPECT_EQ(in_flight.Count(), 0u);
  EXPECT_EQ(in_flight.CloseWhenIdle(Clock::now()), 0u);
}

TEST(InFlightTest, ABlockedCallKeepsItOpenAndOneThatEndsLetsItClose) {
  InFlight in_flight;
  OneShotEvent entered, release;
  std::thread blocked([&] {
    InFlight::Scope call = in_flight.Enter();
    ASSERT_TRUE(call);
    entered.Fire();
    release.Wait();
  });
  entered.Wait();
  // Still under way at the deadline: counted, and the set stays open, so that the calls
  // that come meanwhile are still taken (the teardown does not run then).
  EXPECT_EQ(in_flight.CloseWhenIdle(Clock::now() + 10ms), 1u);
  {
    InFlight::Scope other = in_flight.Enter();
    EXPECT_TRUE(other);
    EXPECT_EQ(in_flight.Count(), 2u);
  }
  // The call ends while the wait is on: the wait ends with it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.Fire();
  });
  EXPECT_EQ(in_flight.CloseWhenIdle(Clock::now() + 60s), 0u);
  EXPECT_FALSE(in_flight.Enter());
  blocked.join();
  releaser.join();
}

}  // namespace
}  // namespace skelvar
