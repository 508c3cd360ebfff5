// The process launcher: starts a Command (SpawnChild, spawn.h) and waits for it. The child
// gets exactly descriptors 0, 1, 2 (and 3 when the command carries one), an empty signal
// mask and default signal dispositions, whatever the service has open, blocked or ignored,
// and dies with the service, its process group too when the ChildGuard runs. Standard input
// and descriptor 3 are fed from memory while the child runs; standard output and standard
// error are collected together in arrival order, through one pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "processing/command.h"

namespace skelvar::processing {

// How long a child that was sent SIGTERM gets before SIGKILL.
inline constexpr std::chrono::seconds kKillGrace{5};

// Bounds on one run: past `timeout` (0 = none), or once `abort` is requested, the child
// gets SIGTERM, then SIGKILL after `kill_grace`.
struct LaunchControl {
  std::chrono::nanoseconds timeout{0};
  std::stop_token abort;
  std::chrono::nanoseconds kill_grace = kKillGrace;
  // Descriptors a caller that launches many times keeps open for all its runs, so that a
  // run need not open and close its own (-1: it does): `abort_fd` is an AbortDescriptor's
  // for the same `abort`, `null_fd` the null device open for reading, which a child that
  // gets no input reads.
  int abort_fd = -1;
  int null_fd = -1;
};

// A descriptor that becomes readable once `abort` is requested, for a wait to poll beside
// the child's pipes. Not copyable; fd() is -1 until Open succeeds, and when `abort` can
// never be requested.
class AbortDescriptor {
 public:
  AbortDescriptor() = default;
  AbortDescriptor(const AbortDescriptor&) = delete;
  AbortDescriptor& operator=(const AbortDescriptor&) = delete;

  Error Open(const std::stop_token& abort);
  int fd() const { return fd_.get(); }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept;
  };
  // Destroyed in reverse: the callback is gone before its descriptor closes.
  UniqueFd fd_;
  std::optional<std::stop_callback<Wake>> callback_;
};

// The null device open for reading, at 4 or above, for LaunchControl::null_fd; empty when it
// cannot be opened (each run then opens its own, and reports why it cannot).
UniqueFd OpenNullInput();

// Collected output beyond this many bytes is cut in the middle: the first and the last
// half are kept, with a line saying how much was left out.
inline constexpr size_t kDefaultOutputLimit = 1 << 20;

struct LaunchResult {
  enum class State {
    kExited,        // ran and exited; `status` is the exit status
    kSignaled,      // ended by signal `signal`
    kStartFailed,   // could not be found or started (err says why)
    kCollectFailed  // started, but feeding or collecting failed (err says why)
  };
  State state = State::kStartFailed;
  int status = 0;
  int signal = 0;
  // No error only for an exit with status 0. Texts follow Go's os/exec ("exit status 3",
  // "signal: killed", `exec: "x": executable file not found in $PATH`).
  Error err;
  // The child was still running when `timeout` passed or `abort` was requested, and was
  // stopped by signal: the run counts as ended by a signal whatever its status.
  bool timed_out = false;
  bool aborted = false;
  // True when the output was collected (the command had no sinks).
  bool collected = false;
  std::string output;

  // 0..255 for an exit, -1 for a signal (and for a run stopped by timeout or abort), 1
  // otherwise.
  int ExitCode() const;
};

// Runs `command` to its end. Descriptors the command owns are closed by the time it returns.
// The child leads a process group of its own, so that a stop reaches whatever it started;
// once it has exited, its descendants are waited for only as long as they hold its output
// open and no stop is due. With `abort` already requested nothing is started.
LaunchResult Launch(Command& command, size_t output_limit = kDefaultOutputLimit,
                    const LaunchControl& control = {});

// Go's exec.LookPath over the PATH of `env` (a name with a slash is returned as it is).
Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& env);

}  // namespace skelvar::processing
