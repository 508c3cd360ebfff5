// Process-level test fixture: starts a program (normally the built exporter) with
// arguments and extra environment, captures its standard output and standard error while
// it runs, sends it signals and waits for it with a bound. A process still running when
// the fixture goes away is killed and reaped.
//
//   auto p = Process::Start("/bin/sh", {"-c", "echo Runing; sleep 60"});
//   ASSERT_TRUE(p.ok()) << p.error().text();
//   ASSERT_TRUE((*p)->WaitForOutput("Runing", 10s));
//   (*p)->Signal(SIGTERM);
//   ASSERT_TRUE((*p)->Wait(10s));
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace skelvar::testing {

class Process {
 public:
  enum class Stream { kStdout, kStderr };

  // Starts `path` with `args` (after the program name) and the test's environment plus
  // `env` (which overrides). Standard input is /dev/null. The child gets default signal
  // dispositions and an empty signal mask, whatever the test process blocks. The standard
  // descriptors in `closed` (0, 1, 2) are closed in the program instead, as a supervisor
  // may leave them; what it would have written there is then not captured.
  static Result<std::unique_ptr<Process>> Start(const std::string& path,
                                                std::vector<std::string> args,
                                                std::map<std::string, std::string> env = {},
                                                std::string cwd = "", std::set<int> closed = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Signal(int signal);

  // True when the process ended within `timeout` (its output is then complete).
  bool Wait(std::chrono::milliseconds timeout);
  bool Running();
  // After Wait: the exit code, or -1 when a signal ended it (see TermSignal).
  int ExitCode() const { return exit_code_; }
  int TermSignal() const { return term_signal_; }

  // What the process wrote so far.
  std::string Stdout() const EXCLUDES(mu_);
  std::string Stderr() const EXCLUDES(mu_);
  // True when `needle` appears on the stream within `timeout`.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                     Stream stream = Stream::kStdout) const EXCLUDES(mu_);

 private:
  Process() = default;
  // `sink` is out_ or err_.
  void ReadLoop(int fd, std::string* sink) EXCLUDES(mu_);
  void FinishReaders(std::chrono::milliseconds grace) EXCLUDES(mu_);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  int term_signal_ = 0;
  mutable Mutex mu_;
  mutable CondVar cv_{&mu_};
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  int readers_done_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> stop_{false};
  std::thread out_reader_, err_reader_;
};

}  // namespace skelvar::testing
