#include "common/signal_hub.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/mutex.h"

namespace skelvar {

namespace {

// Set while this thread runs callbacks (and so holds dispatch_mu).
thread_local bool in_dispatch = false;

sigset_t HubSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

struct SignalHub::Subscription::State {
  std::vector<int> signals;
  std::function<void(int)> on_signal;
  std::atomic<bool> active{true};
  SignalHub::Impl* hub = nullptr;
};

struct SignalHub::Impl {
  // Held while callbacks run, so that unsubscribing can wait for a running dispatch. It
  // guards no data.
  Mutex dispatch_mu ACQUIRED_BEFORE(list_mu);
  Mutex list_mu;
  std::vector<std::shared_ptr<Subscription::State>> subscribers GUARDED_BY(list_mu);
  Unhandled unhandled GUARDED_BY(list_mu) = Unhandled::kTerminate;

  void Dispatch(int signal) EXCLUDES(dispatch_mu, list_mu) {
    MutexLock dispatch(&dispatch_mu);
    std::vector<std::shared_ptr<Subscription::State>> snapshot;
    Unhandled action;
    {
      MutexLock lock(&list_mu);
      snapshot = subscribers;
      action = unhandled;
    }
    bool handled = false;
    in_dispatch = true;
    for (const auto& sub : snapshot) {
      if (std::find(sub->signals.begin(), sub->signals.end(), signal) == sub->signals.end())
        continue;
      handled = true;
      // A callback may have unsubscribed another one during this dispatch.
      if (sub->active.load()) sub->on_signal(signal);
    }
    in_dispatch = false;
    if (!handled && action == Unhandled::kTerminate) TerminateBy(signal);
  }

  // Ends the process the way the signal's default action would have.
  [[noreturn]] static void TerminateBy(int signal) {
    std::fflush(nullptr);
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_kill(pthread_self(), signal);
    std::_Exit(128 + signal);  // not reached unless the signal was somehow held
  }

  void Loop() {
    sigset_t set = HubSignals();
    for (;;) {
      int signal = 0;
      int rc = sigwait(&set, &signal);
      if (rc != 0) {
        if (rc == EINTR) continue;
        std::fprintf(stderr, "signal hub: sigwait failed: %d\n", rc);
        return;
      }
      Dispatch(signal);
    }
  }
};

SignalHub::Subscription::Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}

SignalHub::Subscription::~Subscription() {
  Impl* hub = state_->hub;
  state_->active.store(false);
  {
    MutexLock lock(&hub->list_mu);
    auto& subs = hub->subscribers;
    subs.erase(std::remove(subs.begin(), subs.end(), state_), subs.end());
  }
  // From inside a callback the dispatch that runs it holds dispatch_mu already; `active`
  // is enough there since that dispatch checks it before every call.
  if (!in_dispatch) {
    MutexLock wait_for_dispatch(&hub->dispatch_mu);
  }
}

void SignalHub::BlockSignals() {
  sigset_t set = HubSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that hangs up (a scraper, a child's closed standard input) must give EPIPE on
  // the write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

SignalHub::SignalHub() : impl_(new Impl()) {
  // The hub thread must not receive the signals asynchronously even when BlockSignals was
  // not called (tests): block them in this thread before it starts, so it inherits the mask.
  sigset_t set = HubSignals(), old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::thread([impl = impl_] { impl->Loop(); }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

SignalHub& SignalHub::Instance() {
  static SignalHub* hub = new SignalHub();  // never destroyed: the thread outlives main
  return *hub;
}

std::unique_ptr<SignalHub::Subscription> SignalHub::Subscribe(std::vector<int> signals,
                                                              std::function<void(int)> on_signal) {
  auto state = std::make_shared<Subscription::State>();
  state->signals = std::move(signals);
  state->on_signal = std::move(on_signal);
  state->hub = impl_;
  {
    MutexLock lock(&impl_->list_mu);
    impl_->subscribers.push_back(state);
  }
  return std::unique_ptr<Subscription>(new Subscription(std::move(state)));
}

void SignalHub::SetUnhandled(Unhandled action) {
  MutexLock lock(&impl_->list_mu);
  impl_->unhandled = action;
}

void SignalHub::Dispatch(int signal) { impl_->Dispatch(signal); }

std::string SignalHub::Describe(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace skelvar
