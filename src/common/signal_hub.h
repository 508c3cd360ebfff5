// SignalHub: the one place the process receives SIGINT, SIGTERM and SIGHUP. main blocks them
// (and ignores SIGPIPE) before any thread starts, so no thread is ever interrupted; a single
// hub thread waits for them with sigwait and hands each one to every current subscriber.
// This keeps all signal work out of asynchronous handlers and lets several independent parts
// (the service watcher, the reload watcher, each consume cycle) react to the same signal.
//
//   SignalHub::BlockSignals();                 // first thing in main
//   auto sub = SignalHub::Instance().Subscribe({SIGTERM}, [&](int) { cancel.Fire(); });
//   ...                                        // destroying `sub` unsubscribes
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace skelvar {

class SignalHub {
 public:
  // What the hub does with a signal that has no subscriber.
  enum class Unhandled {
    kTerminate,  // the default action: the process ends by that signal (as if unblocked)
    kIgnore,     // dropped; used once the service is already stopping
  };

  class Subscription {
   public:
    // Unsubscribes. On return the callback is not running and will not run again (when
    // called from inside a callback, the callbacks of that dispatch may still be running
    // on this same thread, but the unsubscribed one is skipped).
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class SignalHub;
    struct State;
    explicit Subscription(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
  };

  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it
  // starts afterwards) and ignores SIGPIPE. Call first thing in main, before any thread
  // exists.
  static void BlockSignals();

  // The process-wide hub; its thread starts on first use and runs until the process ends.
  static SignalHub& Instance();

  // `on_signal` runs on the hub thread with the signal number, once per received signal
  // in `signals`. It must not block: other subscribers wait behind it.
  std::unique_ptr<Subscription> Subscribe(std::vector<int> signals,
                                          std::function<void(int)> on_signal);

  void SetUnhandled(Unhandled action);

  // Hands `signal` to the subscribers as if the process had received it (tests, and code
  // paths that want the same reaction without a real signal). Runs on the caller's thread.
  void Dispatch(int signal);

  // Go's description of a signal as %v prints it: "interrupt", "terminated", ...
  static std::string Describe(int signal);

 private:
  SignalHub();
  struct Impl;
  Impl* impl_;  // never freed: the hub lives until the process ends
};

}  // namespace skelvar
