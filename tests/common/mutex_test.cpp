/*
 * Checks a CondVar bound to a Mutex: a wait that sees a change made and signalled under the lock,
 * timed waits that return false once the deadline passes, and stop-token waits that return false
 * on a stop request and true when signalled.
 */
#include "common/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace skelvar {
namespace {

using namespace std::chrono_literals;

struct Box {
  Mutex mu;
  CondVar cv{&mu};
  // GUARDED_BY lets thread-safety analysis require mu around every access to value.
  int value GUARDED_BY(mu) = 0;
};

TEST(CondVarTest, WaitSeesTheChangeMadeUnderTheLock) {
  Box box;
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    MutexLock lock(&box.mu);
    box.value = 7;
    box.cv.SignalAll();
  });
  {
    MutexLock lock(&box.mu);
    while (box.value == 0) box.cv.Wait();
    EXPECT_EQ(box.value, 7);
  }
  writer.join();
}

TEST(CondVarTest, TimedWaitsReportTheDeadline) {
  Box box;
  MutexLock lock(&box.mu);
  EXPECT_FALSE(box.cv.WaitFor(10ms));
  EXPECT_FALSE(box.cv.WaitUntil(CondVar::Clock::now() - 1s));
}

TEST(CondVarTest, StopTokenWakesAWaiterThatNoSignalReaches) {
  Box box;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  {
    MutexLock lock(&box.mu);
    bool running = true;
    while (running && box.value == 0) running = box.cv.Wait(stop.get_token());
    EXPECT_FALSE(running);
    EXPECT_FALSE(box.cv.WaitUntil(stop.get_token(), CondVar::Clock::now() + 10s))
        << "a stop requested before the wait ends it at once";
  }
  stopper.join();
}

TEST(CondVarTest, SignalWakesAStopTokenWaiter) {
  Box box;
  std::stop_source stop;
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    MutexLock lock(&box.mu);
    box.value = 1;
    box.cv.Signal();
  });
  {
    MutexLock lock(&box.mu);
    while (box.value == 0)
      ASSERT_TRUE(box.cv.WaitUntil(stop.get_token(), CondVar::Clock::now() + 10s));
  }
  writer.join();
}

}  // namespace
}  // namespace skelvar
