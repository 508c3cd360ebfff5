#include "app/signal_watcher.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

#include "common/signal_hub.h"
#include "logging/logger.h"

namespace skelvar::shell {

void HandleSignals(std::function<void()> callback, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<int> slot;  // one slot: further signals are dropped while it is full
  SignalHub& hub = SignalHub::Instance();
  auto subscription = hub.Subscribe({SIGINT, SIGTERM}, [&](int signal) {
    {
      std::lock_guard lock(mu);
      if (slot) return;
      slot = signal;
    }
    cv.notify_all();
  });
  int signal;
  {
    std::unique_lock lock(mu);
    if (!cv.wait(lock, stop, [&] { return slot.has_value(); })) return;
    signal = *slot;
  }
  hub.SetUnhandled(SignalHub::Unhandled::kIgnore);
  log::Infof("service received signal: {}", SignalHub::Describe(signal));
  callback();
  // `subscription` ends here: its destructor waits for a callback still running.
}

}  // namespace skelvar::shell
