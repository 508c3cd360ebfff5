// ChildGuard: a small process that outlives a SIGKILLed service just long enough to end
// what its executables started. PR_SET_PDEATHSIG reaches only the direct child: the
// `sleep` of a shell worker, or a Python worker's subprocess, would stay behind and run on
// while the broker redelivers their message. Each child leads a process group of its own;
// the guard holds the list of those groups and, once the service is gone (the pipe it reads
// ends, however the service died), kills every group still on it with SIGKILL.
//
// The guard is forked once, before any thread starts, detached from the service's process
// tree and session (so it is nobody's child to wait for and gets no terminal signal), with
// every descriptor but its pipe closed and every signal but SIGKILL blocked. It allocates
// nothing and makes only system calls.
//
//   StartChildGuard();                  // main, first thing
//   request.guard_fd = ChildGuardFd();  // the child reports its group itself (SpawnChild)
//   ForgetChildGroup(fd, pid);          // the launcher, once the group is done with
#pragma once

#include <sys/types.h>

#include "common/error.h"

namespace skelvar::processing {

// Starts the guard for this process. Call once, before any thread starts. On failure
// children still die with the service (PR_SET_PDEATHSIG); only their descendants may not.
Error StartChildGuard();

// The descriptor children report their group on (SpawnRequest::guard_fd); -1 without a
// guard. Writes of one int32 each: a group id to watch, its negation to forget it.
int ChildGuardFd();

// Takes the group led by `pid` off the list of the guard behind `guard_fd` (-1: none).
void ForgetChildGroup(int guard_fd, pid_t pid);

}  // namespace skelvar::processing
