/*
 * Runs a child with posix_spawn and captures its standard output and error through two pipes, each
 * drained by a reader thread. The threads append to out_ or err_ under mu_ and signal cv_. Wait
 * polls waitpid, records the exit code or signal, and then gives the readers time to drain.
 * Stdout, Stderr and WaitForOutput read the captured text under the same lock, and the destructor
 * kills and reaps a child still running before stopping the readers.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace skelvar::testing {

using namespace std::chrono_literals;

Result<std::unique_ptr<Process>> Process::Start(const std::string& path,
                                                std::vector<std::string> args,
                                                std::map<std::string, std::string> env,
                                                std::string cwd, std::set<int> closed) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of the child and of other children spawned meanwhile; the
  // dup2 actions below set the child's own descriptors.
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Error::FromErrno(errno, "pipe");
  }
  // Starts from the test's environment; entries in env replace inherited ones of the same name.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the path itself, followed by args.
  std::vector<std::string> argv_strings = {path};
  for (auto& a : args) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (closed.count(0)) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    // Standard input is /dev/null unless asked to start closed, so the child never reads the
    // test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The capture pipes are close-on-exec: a stream left closed ends its reader at once.
  for (int fd : {1, 2}) {
    if (closed.count(fd)) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fd == 1 ? out[1] : err[1], fd);
    }
  }
  // Descriptor 3 and up are closed in the child, leaving only the three standard descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // These signals go back to their default action, and the mask below is empty, so the child does
  // not inherit ignored or blocked signals from the test process.
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto p = std::unique_ptr<Process>(new Process());
  // pid_ is written straight into the new Process. The write ends are closed right after, so the
  // readers see end-of-file once the child and its descendants close them.
  int rc = ::posix_spawn(&p->pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns an errno value rather than setting errno.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return Error::FromErrno(rc, "spawn " + path);
  }
  // The threads hold a raw pointer; FinishReaders joins them before the Process is destroyed.
  Process* raw = p.get();
  p->out_reader_ = std::thread([raw, fd = out[0]] { raw->ReadLoop(fd, &raw->out_); });
  p->err_reader_ = std::thread([raw, fd = err[0]] { raw->ReadLoop(fd, &raw->err_); });
  return p;
}

void Process::ReadLoop(int fd, std::string* sink) {
  char buf[4096];
  // Polls so that a grandchild still holding the pipe cannot keep the reader forever.
  while (!stop_.load()) {
    pollfd pfd{fd, POLLIN, 0};
    // A 100 ms poll lets the loop notice stop_ even while the pipe stays open.
    int ready = ::poll(&pfd, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends this reader.
    if (n <= 0) break;
    MutexLock lock(&mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.SignalAll();
  }
  ::close(fd);
  MutexLock lock(&mu_);
  // Both readers count here, so readers_done_ reaches 2 when both streams ended.
  readers_done_++;
  cv_.SignalAll();
}

void Process::FinishReaders(std::chrono::milliseconds grace) {
  {
    // Waits up to grace for both readers to reach end of file, then stop_ makes any remaining
    // reader leave at its next poll.
    const auto deadline = CondVar::Clock::now() + grace;
    MutexLock lock(&mu_);
    while (readers_done_ != 2 && cv_.WaitUntil(deadline)) {
    }
  }
  stop_.store(true);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

Process::~Process() {
  // A child never reaped is killed and reaped here, so no zombie is left.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
  // A grace of 0 stops the readers at once if they are still running.
  FinishReaders(0ms);
}

// Once reaped the pid may belong to another process, so no signal is sent.
bool Process::Signal(int signal) { return !reaped_ && ::kill(pid_, signal) == 0; }

bool Process::Running() {
  if (reaped_) return false;
  // A zero-timeout Wait: reaping happens here as a side effect when the child has ended.
  return !Wait(0ms);
}

bool Process::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // exit_code_ changes only on a normal exit, and term_signal_ only when a signal ended the
      // child.
      if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
      // Let the readers take the last output.
      FinishReaders(2s);
      return true;
    }
    // Any waitpid error other than an interrupt, such as no such child, reports that the child has
    // not ended.
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 10 ms until the child ends or the deadline passes.
    std::this_thread::sleep_for(10ms);
  }
}

std::string Process::Stdout() const {
  MutexLock lock(&mu_);
  return out_;
}

std::string Process::Stderr() const {
  MutexLock lock(&mu_);
  return err_;
}

// Returns as soon as needle appears in the chosen stream. Each wait releases mu_ so the readers
// can append, and a last check at the deadline catches text that arrived just then.
bool Process::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                            Stream stream) const {
  const auto deadline = CondVar::Clock::now() + timeout;
  MutexLock lock(&mu_);
  const std::string& text = stream == Stream::kStdout ? out_ : err_;
  while (text.find(needle) == std::string::npos) {
    if (!cv_.WaitUntil(deadline)) return text.find(needle) != std::string::npos;
  }
  return true;
}

}  // namespace skelvar::testing
