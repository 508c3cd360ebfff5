// The process launcher: starts a Command with posix_spawn and waits for it. The child gets
// exactly descriptors 0, 1, 2 (and 3 when the command carries one), an empty signal mask and
// default signal dispositions, whatever the service has open, blocked or ignored. Standard
// input and descriptor 3 are fed from memory while the child runs; standard output and
// standard error are collected together in arrival order, through one pipe.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"
#include "processing/command.h"

namespace skelvar::processing {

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
  // True when the output was collected (the command had no sinks).
  bool collected = false;
  std::string output;

  // 0..255 for an exit, -1 for a signal, 1 otherwise.
  int ExitCode() const;
};

// Runs `command` to its end. Descriptors the command owns are closed by the time it returns.
LaunchResult Launch(Command& command, size_t output_limit = kDefaultOutputLimit);

// Go's exec.LookPath over the PATH of `env` (a name with a slash is returned as it is).
Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& env);

}  // namespace skelvar::processing
