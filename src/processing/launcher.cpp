#include "processing/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/duration.h"
#include "common/fd_limit.h"
#include "common/strings.h"
#include "processing/child_guard.h"
#include "processing/spawn.h"

namespace skelvar::processing {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Same descriptor, guaranteed >= 4, so that no dup2 onto 0..3 in the child can clobber
// another source. The original stays owned by the caller.
Result<UniqueFd> HighCopy(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
  if (copy < 0) return Error::FromErrno(errno, "dup");
  return UniqueFd(copy);
}

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Keeps the first and the last half of at most `limit` bytes.
class OutputCollector {
 public:
  explicit OutputCollector(size_t limit) : half_(limit / 2) {}
  void Append(std::string_view data) {
    total_ += data.size();
    if (head_.size() < half_) {
      size_t n = std::min(half_ - head_.size(), data.size());
      head_.append(data.substr(0, n));
      data.remove_prefix(n);
    }
    tail_.append(data);
    if (tail_.size() > 2 * half_ + kChunk) tail_.erase(0, tail_.size() - half_);
  }
  std::string Take() {
    if (tail_.size() > half_) tail_.erase(0, tail_.size() - half_);
    uint64_t dropped = total_ - head_.size() - tail_.size();
    if (dropped > 0) head_ += fmt::format("\n[... {} bytes of output omitted ...]\n", dropped);
    head_ += tail_;
    return std::move(head_);
  }

 private:
  size_t half_;
  uint64_t total_ = 0;
  std::string head_;
  std::string tail_;
};

// One descriptor of the parent's side and what flows through it.
struct Feed {
  UniqueFd fd;
  std::string_view data;  // writers: what is left to write
};
struct Drain {
  UniqueFd fd;
  Writer* sink = nullptr;  // null: the collector
};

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

using Clock = std::chrono::steady_clock;

// Makes `fd` readable when the stop token is requested; poll watches it with the pipes.
struct WakeOnStop {
  int fd;
  void operator()() const noexcept {
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
};

// `from + d`, or never for a bound too far to be met (a Go duration may be 290 years).
Clock::time_point After(Clock::time_point from, std::chrono::nanoseconds d) {
  if (d >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(d);
}

std::string SignalText(int signal) {
  // sigdescr_np, unlike strsignal, never writes into a shared buffer.
  const char* name = sigdescr_np(signal);
  return name != nullptr ? fmt::format("signal: {}", LowerFirst(name))
                         : fmt::format("signal {}", signal);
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
      std::string dir = end == start ? std::string(".") : std::string(path.substr(start, end - start));
      std::string candidate = dir + "/" + name;
      if (IsExecutable(candidate)) {
        if (dir[0] != '/') {
          return Error::New(fmt::format("exec: {}: cannot run executable found relative to current directory",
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
  bool collect = !command.Stdout && !command.Stderr;
  result.collected = collect;
  // Whatever happens below, the descriptors the command carried are closed on return.
  UniqueFd extra = std::move(command.ExtraFile);
  Feed extraFeed{std::move(command.ExtraFileWriter), command.ExtraFilePending};

  if (control.abort.stop_requested()) {
    result.aborted = true;
    result.err = Error::New("execution aborted before it started");
    return result;
  }
  if (command.Path.empty()) {
    result.err = Error::New("exec: no command");
    return result;
  }
  Result<std::string> program = LookPath(command.Path, command.Env);
  if (!program.ok()) {
    result.err = program.error();
    return result;
  }

  // Child-side ends, by the descriptor they become in the child; the parent closes its
  // copies right after the spawn.
  std::array<UniqueFd, 4> childSide;
  auto passOn = [&](int fd, int target) -> Error {
    Result<UniqueFd> high = HighCopy(fd);
    if (!high.ok()) return high.error();
    childSide[target] = std::move(*high);
    return Error();
  };
  auto startFailed = [&](Error err) {
    result.err = std::move(err);
    return result;
  };

  auto nullDevice = [&](int flags, int target) -> Error {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno(errno, "open /dev/null");
    UniqueFd owned(fd);
    Error err = passOn(fd, target);
    return err;
  };

  // Standard input.
  Feed stdinFeed;
  if (command.Stdin) {
    auto p = MakePipe();
    if (!p.ok()) return startFailed(p.error());
    if (Error err = passOn(p->first.get(), 0)) return startFailed(err);
    stdinFeed.fd = std::move(p->second);
    stdinFeed.data = *command.Stdin;
  } else if (Error err = nullDevice(O_RDONLY, 0)) {
    return startFailed(err);
  }

  // Standard output and error: one pipe for both when collecting, so the bytes keep their
  // order of arrival; otherwise one pipe per distinct sink.
  std::vector<Drain> drains;
  if (collect) {
    auto p = MakePipe();
    if (!p.ok()) return startFailed(p.error());
    if (Error err = passOn(p->second.get(), 1)) return startFailed(err);
    if (Error err = passOn(p->second.get(), 2)) return startFailed(err);
    drains.push_back({std::move(p->first), nullptr});
  } else {
    Writer* sinks[2] = {command.Stdout.get(), command.Stderr.get()};
    for (int i = 0; i < 2; ++i) {
      if (sinks[i] == nullptr) {
        if (Error err = nullDevice(O_WRONLY, 1 + i)) return startFailed(err);
        continue;
      }
      if (i == 1 && sinks[1] == sinks[0]) {
        if (Error err = passOn(childSide[1].get(), 2)) return startFailed(err);
        continue;
      }
      auto p = MakePipe();
      if (!p.ok()) return startFailed(p.error());
      if (Error err = passOn(p->second.get(), 1 + i)) return startFailed(err);
      drains.push_back({std::move(p->first), sinks[i]});
    }
  }

  if (extra) {
    if (Error err = passOn(extra.get(), 3)) return startFailed(err);
  }

  std::vector<char*> argv;
  argv.reserve(command.Args.size() + 2);
  argv.push_back(command.Path.data());
  for (auto& a : command.Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(command.Env.size() + 1);
  for (auto& e : command.Env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Created before the spawn: once the child runs, nothing may fail before the wait.
  UniqueFd abortFd;
  std::optional<std::stop_callback<WakeOnStop>> onAbort;
  if (control.abort.stop_possible()) {
    abortFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!abortFd) return startFailed(Error::FromErrno(errno, "eventfd"));
    onAbort.emplace(control.abort, WakeOnStop{abortFd.get()});
  }

  SpawnRequest request;
  request.path = program->c_str();
  request.argv = argv.data();
  request.envp = envp.data();
  request.nfds = extra ? 4 : 3;
  for (int i = 0; i < request.nfds; ++i) request.fds[i] = childSide[i].get();
  if (std::optional<OpenFileLimits> limits = RaisedOpenFileLimits()) {
    request.nofile_soft = limits->original_soft;
  }
  request.guard_fd = ChildGuardFd();
  Result<pid_t> spawned = SpawnChild(request);
  for (UniqueFd& fd : childSide) fd.Reset();
  extra.Reset();
  if (!spawned.ok()) return startFailed(spawned.error());
  const pid_t pid = *spawned;
  const Clock::time_point started = Clock::now();
  // Should anything below throw, the child and its group are not left behind; in every
  // case the guard forgets the group once the launcher is done with it.
  struct Reaper {
    pid_t pid;
    int guard_fd;
    bool done = false;
    ~Reaper() {
      if (!done) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }
      ForgetChildGroup(guard_fd, pid);
    }
  } reaper{pid, request.guard_fd};
  // The child's end is seen through a pidfd, so that one poll waits for the pipes, the
  // child, the deadline and the abort at once. Without pidfds (kernels before 5.3, some
  // sandboxes) the child is looked at on a short tick instead.
  // (glibc 2.36's <sys/pidfd.h> lacks the C linkage for C++, hence the raw call.)
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr auto kTick = std::chrono::milliseconds(50);

  // Feed and drain until every pipe is done and the child has exited. The writers stop
  // quietly when the child closes its end: a child need not read all of its input.
  // A stop (deadline or abort) sends SIGTERM to the child's group, then SIGKILL after the
  // grace; once SIGKILL has gone out, what the pipes hold is read and the wait ends, even
  // if a process that left the group still holds them.
  OutputCollector collector(output_limit);
  Error copyErr;
  int status = 0;
  bool exited = false;
  bool stopSent = false;
  bool killSent = false;
  Clock::time_point stopAt = control.timeout > std::chrono::nanoseconds::zero()
                                 ? After(started, control.timeout)
                                 : Clock::time_point::max();
  Clock::time_point killAt = Clock::time_point::max();
  auto signalGroup = [&](int sig) {
    // The group outlives its leader while any member is left, and its id is not reused
    // before that; while the leader is not reaped, this reaches at least the leader.
    if (::kill(-pid, sig) != 0 && !exited) ::kill(pid, sig);
  };
  {
    SigpipeGuard sigpipe;
    Feed* feeds[2] = {&stdinFeed, &extraFeed};
    for (Feed* f : feeds) {
      if (f->fd && f->data.empty()) f->fd.Reset();
      if (f->fd) SetNonBlocking(f->fd.get());
    }
    for (auto& d : drains) SetNonBlocking(d.fd.get());
    auto drainsOpen = [&] {
      for (auto& d : drains) {
        if (d.fd) return true;
      }
      return false;
    };
    std::vector<char> buf(kChunk);
    std::vector<pollfd> pfds;
    std::vector<void*> owners;
    for (;;) {
      if (exited && !drainsOpen()) break;
      pfds.clear();
      owners.clear();
      for (Feed* f : feeds) {
        if (f->fd) {
          pfds.push_back({f->fd.get(), POLLOUT, 0});
          owners.push_back(f);
        }
      }
      size_t nfeeds = pfds.size();
      for (auto& d : drains) {
        if (d.fd) {
          pfds.push_back({d.fd.get(), POLLIN, 0});
          owners.push_back(&d);
        }
      }
      size_t npipes = pfds.size();
      int pidIndex = -1;
      int abortIndex = -1;
      if (!exited && pidfd) {
        pidIndex = static_cast<int>(pfds.size());
        pfds.push_back({pidfd.get(), POLLIN, 0});
      }
      if (!stopSent && abortFd) {
        abortIndex = static_cast<int>(pfds.size());
        pfds.push_back({abortFd.get(), POLLIN, 0});
      }

      Clock::time_point wake = !stopSent ? stopAt : (!killSent ? killAt : Clock::time_point::max());
      if (!exited && !pidfd) wake = std::min(wake, Clock::now() + kTick);
      struct timespec ts {};
      struct timespec* timeout = nullptr;
      if (wake != Clock::time_point::max()) {
        auto left = std::max(Clock::duration::zero(), wake - Clock::now());
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        ts.tv_sec = static_cast<time_t>(secs.count());
        ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - secs).count());
        timeout = &ts;
      }
      if (::ppoll(pfds.data(), pfds.size(), timeout, nullptr) < 0) {
        if (errno == EINTR) continue;
        // Without poll nothing can be waited for but the child itself: make sure it ends.
        copyErr = Error::FromErrno(errno, "poll");
        if (!exited) signalGroup(SIGKILL);
        break;
      }

      if (!exited && (pidIndex < 0 || pfds[pidIndex].revents != 0)) {
        pid_t r = ::waitpid(pid, &status, pidIndex < 0 ? WNOHANG : 0);
        if (r == pid) {
          exited = reaper.done = true;
          // Nothing reads the input any more, except perhaps a descendant: do not feed it.
          for (Feed* f : feeds) f->fd.Reset();
        } else if (r < 0 && errno != EINTR) {
          result.state = LaunchResult::State::kCollectFailed;
          result.err = Error::FromErrno(errno, "wait");
          return result;
        }
      }
      Clock::time_point now = Clock::now();
      bool abortHit = abortIndex >= 0 && pfds[abortIndex].revents != 0;
      if (!stopSent && (abortHit || now >= stopAt)) {
        // Only a child still running has been cut short; after its exit a stop merely ends
        // the wait for descendants that hold its output.
        if (!exited) (abortHit ? result.aborted : result.timed_out) = true;
        signalGroup(SIGTERM);
        stopSent = true;
        killAt = After(now, std::max(control.kill_grace, std::chrono::nanoseconds::zero()));
      } else if (stopSent && !killSent && now >= killAt) {
        signalGroup(SIGKILL);
        killSent = true;
      }

      for (size_t i = 0; i < npipes; ++i) {
        if (pfds[i].revents == 0) continue;
        if (i < nfeeds) {
          Feed* f = static_cast<Feed*>(owners[i]);
          if (!f->fd) continue;
          ssize_t n = ::write(f->fd.get(), f->data.data(), std::min(f->data.size(), kChunk));
          if (n > 0) {
            f->data.remove_prefix(static_cast<size_t>(n));
            if (f->data.empty()) f->fd.Reset();
          } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            if (errno == EPIPE) {
              sigpipe.Hit();
            } else if (!copyErr) {
              copyErr = Error::FromErrno(errno, "write");
            }
            f->fd.Reset();
          }
          continue;
        }
        Drain* d = static_cast<Drain*>(owners[i]);
        for (;;) {
          ssize_t n = ::read(d->fd.get(), buf.data(), buf.size());
          if (n > 0) {
            std::string_view chunk(buf.data(), static_cast<size_t>(n));
            if (d->sink == nullptr) {
              collector.Append(chunk);
            } else if (!copyErr) {
              // A failing sink stops its copy, but the pipe is still drained so that the
              // child never blocks on a full pipe.
              copyErr = d->sink->Write(chunk);
            }
            if (static_cast<size_t>(n) == buf.size()) continue;
          } else if (n == 0) {
            d->fd.Reset();
          } else if (errno == EINTR) {
            continue;
          } else if (errno != EAGAIN) {
            if (!copyErr) copyErr = Error::FromErrno(errno, "read");
            d->fd.Reset();
          }
          break;
        }
      }
      if (exited && killSent) {
        // What is still buffered is kept; whoever else holds the pipes is not waited for.
        for (auto& d : drains) {
          while (d.fd) {
            ssize_t n = ::read(d.fd.get(), buf.data(), buf.size());
            if (n <= 0 && !(n < 0 && errno == EINTR)) break;
            if (n > 0 && d.sink == nullptr) {
              collector.Append(std::string_view(buf.data(), static_cast<size_t>(n)));
            } else if (n > 0 && !copyErr) {
              copyErr = d.sink->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
            }
          }
          d.fd.Reset();
        }
        break;
      }
    }
    // Reached early only on a poll failure: give the child EOF everywhere.
    for (Feed* f : feeds) f->fd.Reset();
    for (auto& d : drains) d.fd.Reset();
  }

  while (!exited) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) {
      exited = reaper.done = true;
      break;
    }
    if (errno != EINTR) {
      result.state = LaunchResult::State::kCollectFailed;
      result.err = Error::FromErrno(errno, "wait");
      return result;
    }
  }
  if (collect) result.output = collector.Take();
  if (WIFSIGNALED(status)) {
    result.state = LaunchResult::State::kSignaled;
    result.signal = WTERMSIG(status);
    result.err = Error::New(SignalText(result.signal));
  } else {
    result.state = LaunchResult::State::kExited;
    result.status = WEXITSTATUS(status);
    if (result.status != 0) {
      result.err = Error::New(fmt::format("exit status {}", result.status));
    } else if (copyErr) {
      result.state = LaunchResult::State::kCollectFailed;
      result.err = copyErr;
    }
  }
  // Whatever the child did after the stop, the run was cut short.
  if (result.timed_out || result.aborted) {
    std::string why = result.timed_out
                          ? fmt::format("execution timeout {} exceeded", FormatDuration(control.timeout))
                          : std::string("execution aborted");
    std::string how = result.err ? result.err.text() : "exit status 0";
    result.err = Error::Wrap(why + ": " + how, result.err ? result.err : Error::New(how));
  }
  return result;
}

}  // namespace skelvar::processing
