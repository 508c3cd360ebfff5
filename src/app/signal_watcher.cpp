#include "app/signal_watcher.h"

#include <csignal>
#include <optional>

#include "common/mutex.h"
#include "common/signal_hub.h"
#include "logging/logger.h"

namespace skelvar::app {

void HandleSignals(std::function<void()> callback, std::stop_token stop) {
  // One slot: further signals are dropped while it is full.
  struct Slot {
    Mutex mu;
    CondVar cv{&mu};
    std::optional<int> signal GUARDED_BY(mu);
  } slot;
  SignalHub& hub = SignalHub::Instance();
  auto subscription = hub.Subscribe({SIGINT, SIGTERM}, [&slot](int signal) {
    MutexLock lock(&slot.mu);
    if (slot.signal) return;
    slot.signal = signal;
    slot.cv.SignalAll();
  });
  int signal;
  {
    MutexLock lock(&slot.mu);
    while (!slot.signal) {
      // A signal that came with the stop is still handled.
      if (!slot.cv.Wait(stop) && !slot.signal) return;
    }
    signal = *slot.signal;
  }
  hub.SetUnhandled(SignalHub::Unhandled::kIgnore);
  log::Infof("service received signal: {}", SignalHub::Describe(signal));
  callback();
  // `subscription` ends here: its destructor waits for a callback still running.
}

void HandleReloads(std::function<void()> reload, std::stop_token stop) {
  struct Pending {
    Mutex mu;
    CondVar cv{&mu};
    bool pending GUARDED_BY(mu) = false;
  } hups;
  SignalHub& hub = SignalHub::Instance();
  auto subscription = hub.Subscribe({SIGHUP}, [&hups](int) {
    MutexLock lock(&hups.mu);
    hups.pending = true;
    hups.cv.SignalAll();
  });
  for (;;) {
    {
      MutexLock lock(&hups.mu);
      while (!hups.pending) {
        if (!hups.cv.Wait(stop) && !hups.pending) return;
      }
      hups.pending = false;
    }
    log::Infof("service received signal: {}", SignalHub::Describe(SIGHUP));
    reload();
  }
}

}  // namespace skelvar::app
