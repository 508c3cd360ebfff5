#include "processing/child_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace skelvar::processing {

namespace {

// Set once by StartChildGuard, before any launcher runs.
std::atomic<int> guard_fd{-1};

// Groups watched at once; registrations beyond it are dropped (their children still die
// with the service, only their descendants may not).
constexpr int kMaxGroups = 1 << 16;
// Room for the records of a burst of spawns while the guard is not scheduled.
constexpr int kPipeBytes = 1 << 20;

// How often the guard takes the records written since it last looked.
constexpr int kDrainEveryMs = 100;

// The records in the pipe now, applied to `groups`; false once every writer is gone and
// the pipe is empty.
bool Drain(int in, int32_t* groups, int& n) {
  int32_t records[1024];
  for (;;) {
    ssize_t got = ::read(in, records, sizeof records);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return true;  // EAGAIN: nothing more for now
    if (got == 0) return false;
    // Every write is one whole record, and pipes keep them whole.
    for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(int32_t)); ++i) {
      int32_t v = records[i];
      if (v > 0 && n < kMaxGroups) {
        groups[n++] = v;
      } else if (v < 0) {
        for (int j = 0; j < n; ++j) {
          if (groups[j] == -v) {
            groups[j] = groups[--n];
            break;
          }
        }
      }
    }
  }
}

// The guard's whole life, in a process forked from the service: takes the records until
// every writer is gone, then kills the groups still listed. It does not wait for the
// records themselves: a guard woken by each one would cost every spawn a switch to this
// process (4% of a spawn on two cores). It waits for the end alone, which poll reports
// however few events are asked for, and takes what was written every kDrainEveryMs and at
// the end, in the order it was written.
[[noreturn]] void GuardMain(int in) {
  static int32_t groups[kMaxGroups];  // untouched pages cost nothing
  int n = 0;
  ::fcntl(in, F_SETFL, O_NONBLOCK);
  while (Drain(in, groups, n)) {
    pollfd end{in, 0, 0};
    if (::poll(&end, 1, kDrainEveryMs) < 0 && errno != EINTR) ::usleep(kDrainEveryMs * 1000);
  }
  for (int j = 0; j < n; ++j) ::kill(-groups[j], SIGKILL);
  ::_exit(0);
}

// In the forked guard: nothing of the service's but the pipe, standard descriptors on
// /dev/null (a caller reading the service's output must not wait for the guard), no
// signal but SIGKILL.
[[noreturn]] void BecomeGuard(int in) {
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) {
    if (null != fd) ::dup2(null, fd);
  }
  if (in != 3) ::syscall(SYS_dup3, in, 3, 0);
  ::syscall(SYS_close_range, 4, ~0U, 0);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_NAME, "skelvar-guard", 0, 0, 0);
  GuardMain(3);
}

}  // namespace

Error StartChildGuard() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "child guard: pipe");
  // Forked through a middle process that leaves at once: the guard is then reparented
  // (to init or the nearest subreaper) and is in no one's list of children here.
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::FromErrno(err, "child guard: fork");
  }
  if (middle == 0) {
    ::setsid();  // no terminal's SIGINT or SIGHUP reaches the guard
    pid_t guard = ::fork();
    if (guard == 0) {
      ::close(fds[1]);
      BecomeGuard(fds[0]);
    }
    ::_exit(guard < 0 ? 1 : 0);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(fds[1]);
    return Error::New("child guard: fork failed");
  }
  // A guard that stalls must never block a spawn: a record that does not fit is dropped.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
  guard_fd.store(fds[1], std::memory_order_release);
  return Error();
}

int ChildGuardFd() { return guard_fd.load(std::memory_order_acquire); }

void ForgetChildGroup(int fd, pid_t pid) {
  if (fd < 0) return;
  int32_t record = -static_cast<int32_t>(pid);
  ssize_t n = ::write(fd, &record, sizeof record);
  (void)n;
}

}  // namespace skelvar::processing
