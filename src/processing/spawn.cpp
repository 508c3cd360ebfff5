#include "processing/spawn.h"

#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "processing/child_guard.h"

// ThreadSanitizer's `clone` hook takes every clone for a fork and, in the child, resets its
// own state for a new process. With CLONE_VM that state is the service's: the thread that
// spawned stops recording its synchronisation (so races are reported where there are
// none) and the next thread the service starts aborts it. glibc's `__clone` is the same
// entry without the hook.
#if defined(__SANITIZE_THREAD__)
#define SKELVAR_UNHOOKED_CLONE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKELVAR_UNHOOKED_CLONE 1
#endif
#endif
#if defined(SKELVAR_UNHOOKED_CLONE)
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define SKELVAR_CLONE __clone
#else
#define SKELVAR_CLONE ::clone
#endif

namespace skelvar::processing {

namespace {

// The child's own stack: it shares the service's memory until the exec, but must not run
// on the stack of the thread that waits for it.
constexpr size_t kChildStack = 64 * 1024;

// One child stack per spawning thread, kept for the thread's life. The thread is suspended
// until its child has exec'd or exited (CLONE_VFORK), so no two children use it at once.
// Unmapping a stack after each spawn would cost a TLB shootdown on every CPU the child ran
// on: 1.5% of a spawn on two cores.
class ChildStack {
 public:
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kChildStack);
  }
  // The top of the stack (it grows down); null with errno set when it cannot be mapped.
  char* Top() {
    if (base_ == nullptr) {
      void* mapped = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (mapped == MAP_FAILED) return nullptr;
      base_ = static_cast<char*>(mapped);
    }
    return base_ + kChildStack;
  }

 private:
  char* base_ = nullptr;
};

thread_local ChildStack child_stack;

// Every signal the kernel knows: rt_sigprocmask and rt_sigaction take sets of this size.
constexpr int kSignals = 64;
constexpr size_t kSigsetBytes = kSignals / 8;

struct ChildArgs {
  const SpawnRequest* request;
  pid_t parent;
  int err;           // set by the child when a step fails; read by the parent after the clone
  int reached_exec;  // set by the child right before the exec
};

#define SKELVAR_RAW_CHILD __attribute__((no_sanitize("address", "undefined", "thread")))

// Ends the child after a failed step, leaving its errno for the parent.
SKELVAR_RAW_CHILD int ChildFail(ChildArgs* args) {
  args->err = errno;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// The child between the clone and the exec. It runs on the service's memory with the
// calling thread suspended (CLONE_VFORK), so it makes only raw system calls: no locks, no
// allocation, no sanitizer hooks, nothing that another thread of the service may hold.
SKELVAR_RAW_CHILD int ChildMain(void* raw) {
  auto* args = static_cast<ChildArgs*>(raw);
  const SpawnRequest& r = *args->request;

  // Every disposition back to the default, ignored ones included (the service ignores
  // SIGPIPE). A kernel sigaction record of zeros is SIG_DFL with no flags and an empty mask
  // in every layout. All signals are blocked until the mask is emptied below, so no handler
  // of the service can run here first.
  unsigned long dfl[4] = {0, 0, 0, 0};
  for (int sig = 1; sig <= kSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, kSigsetBytes);
  }
  // A group of its own, so that a stop reaches whatever the program starts.
  if (::syscall(SYS_setpgid, 0, 0) != 0) return ChildFail(args);
  // The guard kills the group should the service die from here on.
  if (r.guard_fd >= 0) {
    int32_t group = static_cast<int32_t>(::syscall(SYS_getpid));
    if (::syscall(SYS_write, r.guard_fd, &group, sizeof group) < 0 && errno == EPIPE) {
      // The guard is gone. The write raised SIGPIPE, held back by the blocked mask, which
      // at its default disposition would kill this child the moment the mask is emptied:
      // take it back. The child still dies with the service (below).
      uint64_t pipe_only = uint64_t{1} << (SIGPIPE - 1);
      struct timespec zero {};
      ::syscall(SYS_rt_sigtimedwait, &pipe_only, nullptr, &zero, kSigsetBytes);
    }
  }
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return ChildFail(args);
  // The service may have died before the prctl, when there was no one to tell yet.
  if (static_cast<pid_t>(::syscall(SYS_getppid)) != args->parent) {
    ::syscall(SYS_exit_group, 127);
    return 127;
  }

  for (int i = 0; i < r.nfds; ++i) {
    if (::syscall(SYS_dup3, r.fds[i], i, 0) < 0) return ChildFail(args);
  }
  if (::syscall(SYS_close_range, r.nfds, ~0U, 0) != 0) {
    if (errno != ENOSYS) return ChildFail(args);
    // Kernels before 5.9: one by one, up to the limit (everything above is closed anyway).
    struct rlimit lim {};
    ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim);
    for (rlim_t fd = static_cast<rlim_t>(r.nfds); fd < lim.rlim_cur; ++fd) ::syscall(SYS_close, fd);
  }
  if (r.nofile_soft) {
    struct rlimit lim {};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) == 0 &&
        *r.nofile_soft <= lim.rlim_max) {
      lim.rlim_cur = *r.nofile_soft;
      ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &lim, nullptr);
    }
  }

  uint64_t empty = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, kSigsetBytes);
  // Past the mask: a signal that was pending has had its effect, so a child that gets here
  // ends only by the exec or its failure.
  args->reached_exec = 1;
  ::syscall(SYS_execve, r.path, r.argv, r.envp);
  return ChildFail(args);
}

// Blocks every signal in the calling thread (glibc's internal ones too, which
// pthread_sigmask leaves out) until destroyed.
class BlockAllSignals {
 public:
  BlockAllSignals() {
    uint64_t all = ~uint64_t{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_, kSigsetBytes);
  }
  ~BlockAllSignals() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, kSigsetBytes); }
  BlockAllSignals(const BlockAllSignals&) = delete;
  BlockAllSignals& operator=(const BlockAllSignals&) = delete;

 private:
  uint64_t old_ = 0;
};

}  // namespace

Result<pid_t> SpawnChild(const SpawnRequest& request) {
  const std::string what = std::string("fork/exec ") + request.path;
  char* stack = child_stack.Top();
  if (stack == nullptr) return Error::FromErrno(errno, what);
  ChildArgs args{&request, ::getpid(), 0, 0};
  pid_t pid;
  int clone_errno = 0;
  {
    BlockAllSignals blocked;
    // Returns once the child has exec'd or exited: until then it uses `args` and `stack`.
    pid = SKELVAR_CLONE(ChildMain, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    if (pid < 0) clone_errno = errno;
  }
  if (pid < 0) return Error::FromErrno(clone_errno, what);
  if (args.err != 0 || args.reached_exec == 0) {
    // Forgotten while its pid is still held (the child is not reaped yet): once reaped, the
    // pid may lead another group at once.
    ForgetChildGroup(request.guard_fd, pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (args.err != 0) return Error::FromErrno(args.err, what);
    // Ended before the exec without a failed step: a signal from outside (or one that was
    // pending), never the program's doing.
    if (WIFSIGNALED(status)) {
      const char* name = sigdescr_np(WTERMSIG(status));
      return Error::New(fmt::format("{}: killed before the exec by signal {} ({})", what,
                                    WTERMSIG(status), name != nullptr ? name : "unknown"));
    }
    return Error::New(what + ": ended before the exec");
  }
  return pid;
}

}  // namespace skelvar::processing
