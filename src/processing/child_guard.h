// ChildGuard: a small process that outlives a SIGKILLed service just long enough to end
// what its executables started. PR_SET_PDEATHSIG reaches only the direct child: the
// `sleep` of a shell worker, or a Python worker's subprocess, would stay behind and run on
// while the broker redelivers their message. Each child leads a process group of its own;
// the guard holds the list of those groups and, once the service is gone (the pipe it reads
// ends, however the service died), kills every group still on it with SIGKILL.
//
// The guard is forked before any thread starts, detached from the service's process tree
// and session (so it is nobody's child to wait for and gets no terminal signal), with
// every descriptor but its pipe closed and every signal but SIGKILL blocked. It allocates
// nothing and makes only system calls.
//
// Nothing depends on the guard being alive: a child's record is written so that no signal
// can come of it, and children die with the service through PR_SET_PDEATHSIG whatever the
// guard does. Should it die all the same (the OOM killer, an operator's kill), the
// ChildGuardKeeper notices at once, logs it, starts a new guard on the same descriptor and
// hands it the groups that are still running.
//
//   StartChildGuard();                       // main, first thing
//   ChildGuardKeeper keeper(counters);       // main, once the log is up
//   GuardTicket t = TakeGuardTicket();       // the launcher, before each spawn
//   request.guard_fd = t.fd;                 // the child reports its group itself
//   WatchChildGroup(t, pid);                 // once SpawnChild has returned it
//   ForgetChildGroup(t.fd, pid);             // once the group is done with
//
// Thread-safe: the free functions may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "common/error.h"
#include "common/exporter_counters.h"

namespace skelvar::processing {

// Starts the guard for this process. Call once, before any thread starts. On failure
// children still die with the service (PR_SET_PDEATHSIG); only their descendants may not.
Error StartChildGuard();

// The descriptor children report their group on (SpawnRequest::guard_fd); -1 without a
// guard. Writes of one int32 each: a group id to watch, its negation to forget it. The
// number stays the same for the life of the process, across restarts of the guard.
int ChildGuardFd();

// What a spawn needs from the guard: the descriptor, and which guard it was taken from.
struct GuardTicket {
  int fd = -1;
  uint64_t generation = 0;
};
GuardTicket TakeGuardTicket();

// The group led by `pid`, spawned with `ticket`, is running: it is handed to any guard
// started from now on, and to the one started since the ticket was taken, whose pipe the
// child's own record may have missed.
void WatchChildGroup(const GuardTicket& ticket, pid_t pid);

// Takes the group led by `pid` off the list of the guard behind `guard_fd` (-1: none).
void ForgetChildGroup(int guard_fd, pid_t pid);

// Watches the guard for the life of the service and restarts it when it dies: the death is
// logged at error level once, the restart counted in `counters->child_guard_restarts()`.
// Does nothing when no guard was started. The destructor stops the watch.
class ChildGuardKeeper {
 public:
  explicit ChildGuardKeeper(std::shared_ptr<ExporterCounters> counters);
  ~ChildGuardKeeper();
  ChildGuardKeeper(const ChildGuardKeeper&) = delete;
  ChildGuardKeeper& operator=(const ChildGuardKeeper&) = delete;

 private:
  void Watch();

  // Constant after construction.
  const std::shared_ptr<ExporterCounters> counters_;
  int wake_fd_ = -1;  // readable when the keeper is to end
  std::thread thread_;
};

}  // namespace skelvar::processing
