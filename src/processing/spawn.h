// SpawnChild: starts a program the way the launcher needs it and posix_spawn cannot: the
// child is told to die with the service (PR_SET_PDEATHSIG) between the fork and the exec.
// Otherwise it is posix_spawn's set-up, done by our own vfork-style clone + execve:
// descriptors 0..n-1 from the given ones and nothing else open, every signal at its default
// disposition, an empty signal mask, a process group of its own, and the service's
// original limit on open descriptors.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <optional>

#include "common/error.h"

namespace skelvar::processing {

struct SpawnRequest {
  const char* path = nullptr;  // run as it is: no PATH lookup
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Descriptor i of the child is fds[i], for i < nfds (3 or 4). Each must be 4 or above,
  // so that no copy onto 0..3 clobbers another source.
  std::array<int, 4> fds{-1, -1, -1, -1};
  int nfds = 3;
  // The child's soft limit on open descriptors, when the service raised its own.
  std::optional<rlim_t> nofile_soft;
  // Told the child's process group right after it is made (ChildGuard); -1: none.
  int guard_fd = -1;
};

// The child's pid, once it runs the program. An exec failure is returned as the error
// (the child is reaped): "fork/exec <path>: <reason>", as Go words it.
Result<pid_t> SpawnChild(const SpawnRequest& request);

}  // namespace skelvar::processing
