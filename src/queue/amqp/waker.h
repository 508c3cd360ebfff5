// Waker: wakes one waiter on several sources. Every source makes itself ready first, then
// calls Notify(); the waiter reads Generation() before it looks at the sources and, when
// none is ready, waits for a later generation, so no readiness is missed. Thread-safe.
//
// It is also what a close notice wakes (CloseListener), in place of a callback: the
// connection's IO thread then runs no code of its users and never holds the last reference
// to anything of theirs, such as a connection or channel handle (see amqp/core.h).
#pragma once

#include <cstdint>

#include "common/mutex.h"

namespace skelvar::queue::amqp {

class Waker {
 public:
  void Notify() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      ++generation_;
    }
    cv_.SignalAll();
  }
  uint64_t Generation() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return generation_;
  }
  void WaitAfter(uint64_t generation) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (generation_ == generation) cv_.Wait();
  }

 private:
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace skelvar::queue::amqp
