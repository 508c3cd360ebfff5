// Mutex, MutexLock and CondVar: the locking primitives of the tree, annotated for Clang's
// thread-safety analysis (-Wthread-safety), as LevelDB's port::Mutex is. libstdc++'s
// std::mutex carries no capability attribute, so the analysis cannot check a GUARDED_BY that
// names one; every lock in the tree is a Mutex, and the data it protects says so with
// GUARDED_BY. Under g++ the attributes compile to nothing.
//
// Waits are written as loops (`while (!ready_) cv_.Wait();`): a predicate lambda would be
// analysed as a function of its own that does not hold the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "common/deadline.h"

#if defined(__clang__)
#define SKELVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SKELVAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SKELVAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SKELVAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SKELVAR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SKELVAR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) SKELVAR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) SKELVAR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) SKELVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SKELVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SKELVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SKELVAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SKELVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SKELVAR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) SKELVAR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS SKELVAR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace skelvar {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // True when the lock was free and is now held.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it.
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable bound to one Mutex, which every wait must hold (the analysis cannot
// tie the two together, as with LevelDB's CondVar, so that is not checked). Each wait returns
// after one wake-up (which may be spurious): callers re-check their condition in a loop.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once `deadline` has passed.
  template <class C, class D>
  bool WaitUntil(std::chrono::time_point<C, D> deadline) {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return in_time;
  }
  template <class R, class P>
  bool WaitFor(std::chrono::duration<R, P> timeout) {
    return WaitUntil(DeadlineAfter(timeout));
  }
  // Also returns when `stop` is requested (then false), which a plain condition variable
  // would not notice.
  bool Wait(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    bool woken = false;
    stoppable_.wait(lock, stop, [&] { return std::exchange(woken, true); });
    lock.release();
    return !stop.stop_requested();
  }
  template <class C, class D>
  bool WaitUntil(std::stop_token stop, std::chrono::time_point<C, D> deadline) {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    bool woken = false;
    stoppable_.wait_until(lock, stop, deadline, [&] { return std::exchange(woken, true); });
    lock.release();
    return !stop.stop_requested() && C::now() < deadline;
  }

  void Signal() {
    cv_.notify_one();
    stoppable_.notify_one();
  }
  void SignalAll() {
    cv_.notify_all();
    stoppable_.notify_all();
  }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
  // Used only by the waits that also watch a stop token.
  std::condition_variable_any stoppable_;
};

}  // namespace skelvar
