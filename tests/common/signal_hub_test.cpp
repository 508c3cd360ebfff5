// Runs with its own main: the signals must be blocked before any thread starts, as the
// exporter's main does.
#include "common/signal_hub.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/event.h"

namespace skelvar {
namespace {

using namespace std::chrono_literals;

TEST(SignalHub, FansARealSignalOutToEverySubscriberOfIt) {
  OneShotEvent a_got, b_got;
  std::atomic<int> a_signal{0}, c_calls{0};
  auto a = SignalHub::Instance().Subscribe({SIGTERM}, [&](int s) {
    a_signal = s;
    a_got.Fire();
  });
  auto b = SignalHub::Instance().Subscribe({SIGINT, SIGTERM}, [&](int) { b_got.Fire(); });
  auto c = SignalHub::Instance().Subscribe({SIGINT}, [&](int) { c_calls++; });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(a_got.WaitFor(10s));
  ASSERT_TRUE(b_got.WaitFor(10s));
  EXPECT_EQ(a_signal.load(), SIGTERM);
  EXPECT_EQ(c_calls.load(), 0);
}

TEST(SignalHub, UnsubscribedCallbacksAreNotCalled) {
  std::atomic<int> calls{0};
  OneShotEvent other;
  auto gone = SignalHub::Instance().Subscribe({SIGINT}, [&](int) { calls++; });
  auto stays = SignalHub::Instance().Subscribe({SIGINT}, [&](int) { other.Fire(); });
  gone.reset();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(other.WaitFor(10s));
  EXPECT_EQ(calls.load(), 0);
}

TEST(SignalHub, UnsubscribeWaitsForARunningCallback) {
  std::atomic<bool> inside{false}, finished{false};
  auto sub = SignalHub::Instance().Subscribe({SIGINT}, [&](int) {
    inside = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread sender([] { SignalHub::Instance().Dispatch(SIGINT); });
  while (!inside) std::this_thread::yield();
  sub.reset();
  EXPECT_TRUE(finished.load());  // the destructor returned only after the callback ended
  sender.join();
}

TEST(SignalHub, ACallbackMayUnsubscribeAnother) {
  std::atomic<int> second_calls{0};
  std::unique_ptr<SignalHub::Subscription> second;
  auto first = SignalHub::Instance().Subscribe({SIGINT}, [&](int) { second.reset(); });
  second = SignalHub::Instance().Subscribe({SIGINT}, [&](int) { second_calls++; });
  SignalHub::Instance().Dispatch(SIGINT);
  EXPECT_EQ(second_calls.load(), 0);
  EXPECT_EQ(second, nullptr);
}

// Runs in a fresh process (the death test re-executes this binary), where a SIGTERM is sent
// while only SIGINT has a subscriber.
[[noreturn]] void SendUnhandledSigterm(bool ignore) {
  SignalHub& hub = SignalHub::Instance();
  if (ignore) hub.SetUnhandled(SignalHub::Unhandled::kIgnore);
  OneShotEvent probe;
  auto sub = hub.Subscribe({SIGINT}, [&](int) { probe.Fire(); });
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  ::kill(::getpid(), SIGINT);  // proves the hub is still alive afterwards
  probe.WaitFor(10s);
  ::_exit(probe.Fired() ? 42 : 43);
}

TEST(SignalHubDeathTest, UnhandledSignalEndsTheProcessByThatSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendUnhandledSigterm(false), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalHubDeathTest, IgnoredUnhandledSignalIsDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendUnhandledSigterm(true), ::testing::ExitedWithCode(42), "");
}

TEST(SignalHub, DescribesSignalsAsGoDoes) {
  EXPECT_EQ(SignalHub::Describe(SIGINT), "interrupt");
  EXPECT_EQ(SignalHub::Describe(SIGTERM), "terminated");
  EXPECT_EQ(SignalHub::Describe(SIGHUP), "hangup");
}

TEST(SignalHub, BlockSignalsIgnoresSigpipe) {
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_TRUE(sigismember(&mask, SIGINT));
  EXPECT_TRUE(sigismember(&mask, SIGTERM));
  EXPECT_TRUE(sigismember(&mask, SIGHUP));
}

// SIGHUP reaches its subscribers (the reload watcher) instead of ending the process, which
// is its default action.
TEST(SignalHub, SighupGoesToItsSubscribersOnly) {
  OneShotEvent hup;
  std::atomic<int> others{0};
  auto reload = SignalHub::Instance().Subscribe({SIGHUP}, [&](int) { hup.Fire(); });
  auto stop = SignalHub::Instance().Subscribe({SIGINT, SIGTERM}, [&](int) { others++; });
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(hup.WaitFor(10s));
  EXPECT_EQ(others.load(), 0);
}

}  // namespace
}  // namespace skelvar

int main(int argc, char** argv) {
  skelvar::SignalHub::BlockSignals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
