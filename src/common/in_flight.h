// InFlight: the calls under way on threads that a teardown is going to join (an HTTP
// server's pool and loops, a watcher), so that the teardown can tell beforehand whether a
// join would block. A call blocked in the kernel (an open() of a FIFO without a writer, a
// stat on a hung NFS mount) cannot be interrupted, and a join of its thread never returns.
//
// CloseWhenIdle waits until no call is under way and then refuses every later one in the
// same step, so that a call queued behind the others cannot start after the answer was
// given: a zero answer stays true until the threads are joined. Thread-safe.
//
//   InFlight::Scope call = in_flight.Enter();
//   if (!call) return;  // the teardown has begun: do nothing
//   ...
#pragma once

#include <chrono>
#include <cstddef>

#include "common/mutex.h"

namespace skelvar {

class InFlight {
 public:
  // Holds one call under way from Enter to its destructor; false when it was refused.
  class Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
      if (owner_ != nullptr) owner_->Leave();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class InFlight;
    explicit Scope(InFlight* owner) : owner_(owner) {}
    InFlight* const owner_;
  };

  // One more call under way; a refused scope once CloseWhenIdle has returned 0.
  [[nodiscard]] Scope Enter() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (closed_) return Scope(nullptr);
    ++count_;
    return Scope(this);
  }

  // Waits until no call is under way or `deadline` passes. Returns 0 when none is, and then
  // refuses every later Enter; otherwise the number still under way, and Enter goes on
  // accepting.
  template <class Clock, class Duration>
  size_t CloseWhenIdle(std::chrono::time_point<Clock, Duration> deadline) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (count_ != 0) {
      if (!idle_.WaitUntil(deadline)) break;
    }
    if (count_ == 0) closed_ = true;
    return count_;
  }

  size_t Count() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return count_;
  }

 private:
  void Leave() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (--count_ == 0) idle_.SignalAll();
  }

  mutable Mutex mu_;
  CondVar idle_{&mu_};
  size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace skelvar
