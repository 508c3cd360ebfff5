#include "processing/child_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "logging/logger.h"

namespace skelvar::processing {

namespace {

// Set once by StartChildGuard, before any launcher runs; a restarted guard takes over the
// same number (dup3), so a spawn never writes to a descriptor that has become another file.
std::atomic<int> guard_fd{-1};
// Which guard reads guard_fd: one more at each restart.
std::atomic<uint64_t> guard_generation{0};
// The guard's pid when it is this process's child (the service is the reaper of its
// orphans: pid 1 of a container, or a subreaper), so that a dead one is reaped; 0 when it
// was reparented away. Only StartChildGuard and the keeper's thread touch it, one after
// the other.
pid_t guard_child = 0;

// The groups of the children now running, for a guard started while they run. Taken for
// each spawn and each forget, never while a child runs on the service's memory.
Mutex live_mu;
std::unordered_set<pid_t> live_groups GUARDED_BY(live_mu);

// Groups watched at once; registrations beyond it are dropped (their children still die
// with the service, only their descendants may not).
constexpr int kMaxGroups = 1 << 16;
// Room for the records of a burst of spawns while the guard is not scheduled.
constexpr int kPipeBytes = 1 << 20;

// How often the guard takes the records written since it last looked.
constexpr int kDrainEveryMs = 100;
// How often the keeper tries again when a new guard could not be started.
constexpr int kRetryMs = 1000;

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
        // A group handed over at a restart may also have been told by its child: every
        // copy goes, so that no id is killed after it was given to someone else.
        for (int j = 0; j < n;) {
          if (groups[j] == -v) {
            groups[j] = groups[--n];
          } else {
            ++j;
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
  // Above the standard descriptors first, so that /dev/null cannot land on it.
  if (in < 3) {
    int moved = ::fcntl(in, F_DUPFD, 3);
    if (moved < 0) ::_exit(1);
    in = moved;
  }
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

// Orphans come back to this process when it is pid 1 of its namespace (a container
// without an init) or a subreaper: a guard forked through a middle process would then be
// its child all the same.
bool ServiceReapsOrphans() {
  int subreaper = 0;
  return ::getpid() == 1 || (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
}

// Forks a guard reading `in` (and not holding `out`); closes `in` in this process. Through
// a middle process that leaves at once, the guard is reparented (to init or the nearest
// subreaper) and is in no one's list of children here; when this process is that reaper,
// the guard is forked as its child and its pid returned, so that it can be reaped.
Result<pid_t> ForkGuard(int in, int out) {
  const bool direct = ServiceReapsOrphans();
  pid_t first = ::fork();
  if (first < 0) {
    int err = errno;
    ::close(in);
    return Error::FromErrno(err, "child guard: fork");
  }
  if (first == 0) {
    ::setsid();  // no terminal's SIGINT or SIGHUP reaches the guard
    if (direct) {
      ::close(out);
      BecomeGuard(in);
    }
    pid_t guard = ::fork();
    if (guard == 0) {
      ::close(out);
      BecomeGuard(in);
    }
    ::_exit(guard < 0 ? 1 : 0);
  }
  ::close(in);
  if (direct) return first;
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // A middle process that died after its fork (the OOM killer may pick it: it is as large
  // as the service) may have left a guard: it ends harmlessly once `out` is closed, having
  // been told no group.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::New("child guard: fork failed");
  return pid_t{0};
}

// A pipe for a guard, its writing end set up as spawns need it: a guard that stalls must
// never block a spawn, so a record that does not fit is dropped.
Error GuardPipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "child guard: pipe");
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
  return Error();
}

void WriteRecord(int fd, int32_t record) {
  ssize_t n = ::write(fd, &record, sizeof record);
  (void)n;  // a full pipe or a gone guard: the child still dies with the service
}

// A pipe and a guard reading it; the pipe's writing end, told nothing yet. Notes the
// guard's pid when it is this process's child.
Result<int> NewGuard() {
  int fds[2];
  if (Error err = GuardPipe(fds)) return err;
  Result<pid_t> forked = ForkGuard(fds[0], fds[1]);
  if (!forked.ok()) {
    ::close(fds[1]);
    return forked.error();
  }
  guard_child = *forked;
  return fds[1];
}

// A new guard on the descriptor of the one that died, told every group still running
// before any spawn can write to it. Returns how many groups it was handed.
Result<size_t> RestartGuard() EXCLUDES(live_mu) {
  if (guard_child > 0) {
    // The dead one is this process's child: reap it (its pipe closed as it exited, so it
    // is a zombie or about to be).
    while (::waitpid(guard_child, nullptr, 0) < 0 && errno == EINTR) {
    }
    guard_child = 0;
  }
  MutexLock lock(&live_mu);
  Result<int> out = NewGuard();
  if (!out.ok()) return out.error();
  // Told only once it surely runs: a guard left by a restart that failed must have no
  // group to kill when its pipe closes.
  for (pid_t group : live_groups) WriteRecord(*out, static_cast<int32_t>(group));
  int fixed = guard_fd.load(std::memory_order_acquire);
  // One step: a spawn writing now writes to the old pipe or to the new one, never to a
  // closed or reused descriptor.
  if (::dup3(*out, fixed, O_CLOEXEC) < 0) {
    int err = errno;
    ::close(*out);
    return Error::FromErrno(err, "child guard: dup3");
  }
  ::close(*out);
  guard_generation.fetch_add(1, std::memory_order_acq_rel);
  return live_groups.size();
}

}  // namespace

Error StartChildGuard() {
  Result<int> out = NewGuard();
  if (!out.ok()) return out.error();
  guard_fd.store(*out, std::memory_order_release);
  return Error();
}

int ChildGuardFd() { return guard_fd.load(std::memory_order_acquire); }

GuardTicket TakeGuardTicket() {
  GuardTicket t;
  t.generation = guard_generation.load(std::memory_order_acquire);
  t.fd = guard_fd.load(std::memory_order_acquire);
  return t;
}

void WatchChildGroup(const GuardTicket& ticket, pid_t pid) {
  if (ticket.fd < 0) return;
  MutexLock lock(&live_mu);
  live_groups.insert(pid);
  // A restart since the ticket: the child may have told the guard that died.
  if (guard_generation.load(std::memory_order_acquire) != ticket.generation) {
    WriteRecord(ticket.fd, static_cast<int32_t>(pid));
  }
}

void ForgetChildGroup(int fd, pid_t pid) {
  if (fd < 0) return;
  MutexLock lock(&live_mu);
  live_groups.erase(pid);
  WriteRecord(fd, -static_cast<int32_t>(pid));
}

ChildGuardKeeper::ChildGuardKeeper(std::shared_ptr<ExporterCounters> counters)
    : counters_(std::move(counters)) {
  if (ChildGuardFd() < 0) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    log::Errorf("child guard: eventfd: {}: a guard that dies will not be restarted",
                Error::FromErrno(errno, "eventfd"));
    return;
  }
  thread_ = std::thread([this] { Watch(); });
}

ChildGuardKeeper::~ChildGuardKeeper() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The writing end of a pipe reports POLLERR once its reader is gone, without waking for
// anything else: the guard's death is seen the moment it happens, at no cost before.
void ChildGuardKeeper::Watch() {
  bool failing = false;
  for (;;) {
    // While no new guard could be started, a pause between tries; otherwise the watch.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {ChildGuardFd(), 0, 0}};
    int n = ::poll(fds, failing ? 1 : 2, failing ? kRetryMs : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Errorf("child guard: poll: {}: a guard that dies will not be restarted",
                  Error::FromErrno(errno, "poll"));
      return;
    }
    if (fds[0].revents != 0) return;
    if (!failing && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
    Result<size_t> handed = RestartGuard();
    if (handed.ok()) {
      counters_->ChildGuardRestarted();
      log::Errorf(
          "child guard: the guard process was gone; a new one watches the process "
          "groups of {} running execution(s)",
          *handed);
      failing = false;
    } else if (!failing) {
      log::Errorf(
          "child guard: the guard process is gone and a new one could not be started "
          "({}); trying again every second. Until then, what executables start may "
          "outlive a killed exporter",
          handed.error());
      failing = true;
    }
  }
}

}  // namespace skelvar::processing
