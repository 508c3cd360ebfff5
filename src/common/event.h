// OneShotEvent: an event that carries no value. Wait() blocks until Fire(); once fired it
// stays fired, and firing again does nothing.
#pragma once

#include <chrono>

#include "common/mutex.h"

namespace skelvar {

class OneShotEvent {
 public:
  void Fire() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    fired_ = true;
    cv_.SignalAll();
  }
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (!fired_) cv_.Wait();
  }
  // True when fired within `timeout`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mu_) {
    const auto deadline = DeadlineAfter(timeout);
    MutexLock lock(&mu_);
    while (!fired_) {
      if (!cv_.WaitUntil(deadline)) return fired_;
    }
    return true;
  }
  bool Fired() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return fired_;
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace skelvar
