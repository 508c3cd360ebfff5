// OneShotEvent: an event that carries no value. Wait() blocks until Fire(); once fired it
// stays fired, and firing again does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace skelvar {

class OneShotEvent {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // True when fired within `timeout`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace skelvar
