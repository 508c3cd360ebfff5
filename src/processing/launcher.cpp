#include "processing/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/duration.h"
#include "common/fd_limit.h"
#include "common/strings.h"
#include "processing/child_guard.h"
#include "processing/child_io.h"
#include "processing/spawn.h"
#include "processing/stop_state.h"

namespace skelvar::processing {

namespace {

using Clock = StopState::Clock;

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  // A write to a pipe whose reader is gone raises SIGPIPE at this thread; swallow it so
  // that it neither kills the service nor fires later.
  ~SigpipeGuard() {
    if (hit_ && !was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      struct timespec zero {};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Hit() { hit_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool hit_ = false;
};

bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string SignalText(int signal) {
  // sigdescr_np, unlike strsignal, never writes into a shared buffer.
  const char* name = sigdescr_np(signal);
  return name != nullptr ? fmt::format("signal: {}", LowerFirst(name))
                         : fmt::format("signal {}", signal);
}

// A spawned child until it is reaped. Should anything throw before that, the child and its
// group are not left behind; in every case the guard forgets the group once the launcher
// is done with it. The child's end is seen through a pidfd, so that one poll waits for the
// pipes, the child, the deadline and the abort at once; without pidfds (kernels before
// 5.3, some sandboxes) the child is looked at on a short tick instead.
//
// Its exit is only observed (WNOWAIT) while the launch goes on: the leader stays a zombie,
// which keeps its pid, and so its group's id, from being handed to anyone else while the
// stop may still signal the group (a process that left it may hold the output) and until
// the guard has been told to forget it. It is reaped last, by the destructor.
class RunningChild {
 public:
  RunningChild(pid_t pid, int guard_fd)
      : pid_(pid),
        guard_fd_(guard_fd),
        // glibc 2.36's <sys/pidfd.h> lacks the C linkage for C++, hence the raw call.
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (!exited_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    ForgetChildGroup(guard_fd_, pid_);
    int ignored;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }

  bool exited() const { return exited_; }
  // The wait status (as waitpid gives it) once exited.
  int status() const { return status_; }
  int pidfd() const { return pidfd_.get(); }

  // Notes the child's exit if it has exited; `block`: waits for that. It is not reaped.
  Error Reap(bool block) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                 WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
      if (errno == EINTR) return Error();
      return Error::FromErrno(errno, "wait");
    }
    if (info.si_pid != pid_) return Error();  // still running
    exited_ = true;
    if (info.si_code == CLD_EXITED) {
      status_ = (info.si_status & 0xff) << 8;
    } else {
      status_ = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    }
    return Error();
  }
  Error Wait() {
    while (!exited_) {
      if (Error err = Reap(true)) return err;
    }
    return Error();
  }
  void Signal(int sig) const {
    // The leader is not reaped before the launch ends, so its group's id is not anyone
    // else's: this reaches the group, or at least the leader while it runs.
    if (::kill(-pid_, sig) != 0 && !exited_) ::kill(pid_, sig);
  }

 private:
  pid_t pid_;
  int guard_fd_;
  UniqueFd pidfd_;
  int status_ = 0;
  bool exited_ = false;
};

}  // namespace

void AbortDescriptor::Wake::operator()() const noexcept {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

Error AbortDescriptor::Open(const std::stop_token& abort) {
  callback_.reset();
  fd_.Reset();
  if (!abort.stop_possible()) return Error();
  fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) return Error::FromErrno(errno, "eventfd");
  callback_.emplace(abort, Wake{fd_.get()});
  return Error();
}

UniqueFd OpenNullInput() {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (fd && fd.get() < 4) fd.Reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 4));
  return fd;
}

namespace {

Result<std::string> ResolveProgram(const Command& command) {
  if (command.path.empty()) return Error::New("exec: no command");
  return LookPath(command.path, command.env);
}

// Starts `program` with the child's ends of `io`.
Result<pid_t> Spawn(const std::string& program, Command& command, ChildIo& io, int guard_fd) {
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(command.path.data());
  for (auto& a : command.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(command.env.size() + 1);
  for (auto& e : command.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnRequest request;
  request.path = program.c_str();
  request.argv = argv.data();
  request.envp = envp.data();
  request.nfds = io.ChildFdCount();
  for (int i = 0; i < request.nfds; ++i) request.fds[i] = io.ChildFd(i);
  if (std::optional<OpenFileLimits> limits = RaisedOpenFileLimits()) {
    request.nofile_soft = limits->original_soft;
  }
  request.guard_fd = guard_fd;
  return SpawnChild(request);
}

int PollUntil(std::vector<pollfd>& pfds, Clock::time_point wake) {
  struct timespec ts {};
  struct timespec* timeout = nullptr;
  if (wake != Clock::time_point::max()) {
    auto left = std::max(Clock::duration::zero(), wake - Clock::now());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - secs).count());
    timeout = &ts;
  }
  return ::ppoll(pfds.data(), pfds.size(), timeout, nullptr);
}

// Feeds and drains until every pipe is done and the child has exited, stopping the child
// as `stop` says. Once SIGKILL has gone out and the child has exited, what the pipes hold
// is read and the wait ends, even if a process that left the group still holds them.
// Returns a failure to wait for the child; feeding and collecting failures stay in `io`.
Error Supervise(ChildIo& io, RunningChild& child, StopState& stop, int abort_fd,
                LaunchResult& result) {
  constexpr auto kTick = std::chrono::milliseconds(50);
  io.StartPumping();
  // Only a write raises SIGPIPE; most runs have written all there was before the start.
  std::optional<SigpipeGuard> sigpipe;
  if (io.Feeding()) sigpipe.emplace();
  std::vector<pollfd> pfds;
  Error err;
  while (!child.exited() || io.DrainsOpen()) {
    pfds.clear();
    io.Watch(pfds);
    int pid_index = -1;
    int abort_index = -1;
    if (!child.exited() && child.pidfd() >= 0) {
      pid_index = static_cast<int>(pfds.size());
      pfds.push_back({child.pidfd(), POLLIN, 0});
    }
    if (!stop.stop_sent() && abort_fd >= 0) {
      abort_index = static_cast<int>(pfds.size());
      pfds.push_back({abort_fd, POLLIN, 0});
    }
    Clock::time_point wake = stop.NextDeadline();
    if (!child.exited() && child.pidfd() < 0) wake = std::min(wake, Clock::now() + kTick);
    if (PollUntil(pfds, wake) < 0) {
      if (errno == EINTR) continue;
      // Without poll nothing can be waited for but the child itself: make sure it ends.
      io.SetCopyError(Error::FromErrno(errno, "poll"));
      if (!child.exited()) child.Signal(SIGKILL);
      break;
    }
    if (!child.exited() && (pid_index < 0 || pfds[pid_index].revents != 0)) {
      if ((err = child.Reap(pid_index >= 0))) break;
      if (child.exited()) io.ChildExited();
    }
    StopState::Step step =
        stop.Advance(Clock::now(), abort_index >= 0 && pfds[abort_index].revents != 0);
    // Only a child still running has been cut short; after its exit a stop merely ends
    // the wait for descendants that hold its output.
    if (step.cause != StopState::Cause::kNone && !child.exited()) {
      (step.cause == StopState::Cause::kAbort ? result.aborted : result.timed_out) = true;
    }
    if (step.signal != 0) child.Signal(step.signal);
    io.Pump(pfds.data());
    if (child.exited() && stop.kill_sent()) {
      io.DrainAndClose();
      break;
    }
  }
  if (io.broken_pipe() && sigpipe) sigpipe->Hit();
  // Early only on a failure: give the child EOF everywhere.
  io.CloseAll();
  return err;
}

// Fills in how the child ended from its wait status.
void Settle(int status, const Error& copy_err, const LaunchControl& control, LaunchResult& result) {
  if (WIFSIGNALED(status)) {
    result.state = LaunchResult::State::kSignaled;
    result.signal = WTERMSIG(status);
    result.err = Error::New(SignalText(result.signal));
  } else {
    result.state = LaunchResult::State::kExited;
    result.status = WEXITSTATUS(status);
    if (result.status != 0) {
      result.err = Error::New(fmt::format("exit status {}", result.status));
    } else if (copy_err) {
      result.state = LaunchResult::State::kCollectFailed;
      result.err = copy_err;
    }
  }
  // Whatever the child did after the stop, the run was cut short.
  if (result.timed_out || result.aborted) {
    std::string why = result.timed_out ? fmt::format("execution timeout {} exceeded",
                                                     FormatDuration(control.timeout))
                                       : std::string("execution aborted");
    std::string how = result.err ? result.err.text() : "exit status 0";
    result.err = Error::Wrap(why + ": " + how, result.err ? result.err : Error::New(how));
  }
}

}  // namespace

int LaunchResult::ExitCode() const {
  if (timed_out || aborted) return -1;
  switch (state) {
    case State::kExited:
      return status;
    case State::kSignaled:
      return -1;
    default:
      return 1;
  }
}

Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view path;
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) path = std::string_view(entry).substr(5);
  }
  if (!name.empty()) {
    size_t start = 0;
    while (start <= path.size() && !path.empty()) {
      size_t end = path.find(':', start);
      if (end == std::string_view::npos) end = path.size();
      std::string dir =
          end == start ? std::string(".") : std::string(path.substr(start, end - start));
      std::string candidate = dir + "/" + name;
      if (IsExecutable(candidate)) {
        if (dir[0] != '/') {
          return Error::New(
              fmt::format("exec: {}: cannot run executable found relative to current directory",
                          GoQuote(name)));
        }
        return candidate;
      }
      start = end + 1;
    }
  }
  return Error::New(fmt::format("exec: {}: executable file not found in $PATH", GoQuote(name)));
}

LaunchResult Launch(Command& command, size_t output_limit, const LaunchControl& control) {
  LaunchResult result;
  result.state = LaunchResult::State::kStartFailed;
  // A command without sinks reports collected (possibly empty) output on every path,
  // a start failure included.
  result.collected = !command.output && !command.error_output;
  // Whatever happens below, the descriptors the command carried are closed on return.
  ChildIo io(command, output_limit);
  if (control.abort.stop_requested()) {
    result.aborted = true;
    result.err = Error::New("execution aborted before it started");
    return result;
  }
  auto start_failed = [&result](Error err) {
    result.err = std::move(err);
    return result;
  };
  Result<std::string> program = ResolveProgram(command);
  if (!program.ok()) return start_failed(program.error());
  if (Error err = io.Open(command, result.collected, control.null_fd)) return start_failed(err);
  // Set up before the spawn: once the child runs, nothing may fail before the wait.
  AbortDescriptor own_abort;
  int abort_fd = control.abort_fd;
  if (abort_fd < 0) {
    if (Error err = own_abort.Open(control.abort)) return start_failed(err);
    abort_fd = own_abort.fd();
  }
  const GuardTicket guard = TakeGuardTicket();
  Result<pid_t> spawned = Spawn(*program, command, io, guard.fd);
  if (!spawned.ok()) return start_failed(spawned.error());
  RunningChild child(*spawned, guard.fd);
  // With a pidfd to see the child end by, the output pipes need not end with it.
  io.CloseChildSide(child.pidfd() >= 0);
  WatchChildGroup(guard, *spawned);
  StopState stop(Clock::now(), control);
  Error err = Supervise(io, child, stop, abort_fd, result);
  if (!err) err = child.Wait();
  if (err) {
    result.state = LaunchResult::State::kCollectFailed;
    result.err = err;
    return result;
  }
  if (result.collected) result.output = io.TakeOutput();
  Settle(child.status(), io.copy_error(), control, result);
  return result;
}

}  // namespace skelvar::processing
