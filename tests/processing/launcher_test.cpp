#include "processing/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_limit.h"
#include "processing/child_guard.h"
#include "processing/spawn.h"
#include "test_support.h"

namespace skelvar::processing {
namespace {

using State = LaunchResult::State;
using skelvar::testing::TempDir;

Command Sh(const std::string& script) {
  Command cmd;
  cmd.path = "sh";
  cmd.args = {"-c", script};
  cmd.env = ExecutableEnvironment();
  return cmd;
}

class RecordingWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    if (fail) return Error::New("sink is full");
    text.append(data);
    return Error();
  }
  std::string text;
  bool fail = false;
};

// The service blocks SIGINT/SIGTERM, ignores SIGPIPE and holds descriptors that are not
// close-on-exec; none of that may reach a child.
class HostileParent {
 public:
  HostileParent() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe_);
    sigaction(SIGHUP, &ign, &old_hup_);
    leaked_file_ = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    leaked_socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  ~HostileParent() {
    ::close(leaked_file_);
    ::close(leaked_socket_);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_;
  struct sigaction old_pipe_ {};
  struct sigaction old_hup_ {};
  int leaked_file_ = -1;
  int leaked_socket_ = -1;
};

// The child shell reports its own blocked and ignored signal sets, read by the shell itself
// before it starts anything (a shell blocks signals around its own children), then its
// descriptors, listed by a simple command (a shell holds pipe descriptors of its own while
// it sets up a pipeline).
constexpr char kInspect[] =
    "while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\";; "
    "esac; done < /proc/$$/status; ls -v /proc/$$/fd; :";

TEST(LauncherTest, ChildGetsOnlyItsDescriptorsAndCleanSignalState) {
  HostileParent hostile;
  {
    Command cmd = Sh(kInspect);
    LaunchResult r = Launch(cmd);
    ASSERT_EQ(r.ExitCode(), 0) << r.err.text() << r.output;
    EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n");
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    Command cmd = Sh(kInspect);
    cmd.extra_file = UniqueFd(fds[0]);
    cmd.input = "x";
    LaunchResult r = Launch(cmd);
    ASSERT_EQ(r.ExitCode(), 0) << r.err.text() << r.output;
    EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n3\n");
    EXPECT_FALSE(cmd.extra_file) << "the command's descriptor is released by the launch";
  }
}

TEST(LauncherTest, DefaultSignalDispositionLetsSigtermStopTheChild) {
  HostileParent hostile;
  Command cmd = Sh("kill -TERM $$; sleep 5");
  LaunchResult r = Launch(cmd);
  EXPECT_EQ(r.state, State::kSignaled);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.ExitCode(), -1);
  EXPECT_EQ(r.err.text(), "signal: terminated");
}

TEST(LauncherTest, OutcomesAndTheirTexts) {
  TempDir dir;
  struct Case {
    std::string path;
    std::vector<std::string> args;
    State state;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {"sh", {"-c", "exit 0"}, State::kExited, 0, ""},
      {"sh", {"-c", "exit 3"}, State::kExited, 3, "exit status 3"},
      {"sh", {"-c", "exit 255"}, State::kExited, 255, "exit status 255"},
      {"sh", {"-c", "kill -KILL $$"}, State::kSignaled, -1, "signal: killed"},
      {"no-such-program-skelvar",
       {},
       State::kStartFailed,
       1,
       R"(exec: "no-such-program-skelvar": executable file not found in $PATH)"},
      {"", {}, State::kStartFailed, 1, "exec: no command"},
      {"/nonexistent/skelvar",
       {},
       State::kStartFailed,
       1,
       "fork/exec /nonexistent/skelvar: no such file or directory"},
      {dir.path(), {}, State::kStartFailed, 1, "fork/exec " + dir.path() + ": permission denied"},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.path = c.path;
    cmd.args = c.args;
    cmd.env = ExecutableEnvironment();
    LaunchResult r = Launch(cmd);
    EXPECT_EQ(r.state, c.state) << c.path;
    EXPECT_EQ(r.ExitCode(), c.exit_code) << c.path;
    EXPECT_EQ(r.err.text(), c.err) << c.path;
  }
}

TEST(LauncherTest, ArgumentAtTheLinuxLimitRunsAndOneByteMoreFailsToStart) {
  // One argument may hold 131072 bytes with its terminating zero.
  Command fits;
  fits.path = "true";
  fits.args = {std::string(131071, 'a')};
  fits.env = ExecutableEnvironment();
  EXPECT_EQ(Launch(fits).ExitCode(), 0);

  Command too_long;
  too_long.path = "true";
  too_long.args = {std::string(131072, 'a')};
  too_long.env = ExecutableEnvironment();
  LaunchResult r = Launch(too_long);
  EXPECT_EQ(r.state, State::kStartFailed);
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_NE(r.err.text().find("argument list too long"), std::string::npos) << r.err.text();
}

TEST(LauncherTest, StandardInputIsFedWhileTheChildRuns) {
  // Far more than a pipe holds: it only arrives if the parent writes while the child reads.
  std::string body(4 << 20, 'z');
  body[12345] = '\0';
  Command cmd = Sh("od -An -c | tail -n 3 >/dev/null; :");  // a reader that consumes all
  cmd.input = body;
  EXPECT_EQ(Launch(cmd).ExitCode(), 0);

  // Around a pipe's capacity (64 KiB): what fits is written before the start and ends
  // there, the rest follows while the child reads.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{64 << 10}, size_t{(64 << 10) + 1},
                      body.size()}) {
    SCOPED_TRACE(size);
    Command count = Sh("wc -c");
    count.input = body.substr(0, size);
    LaunchResult r = Launch(count);
    ASSERT_EQ(r.ExitCode(), 0) << r.err.text();
    EXPECT_EQ(std::stoul(r.output), size);
  }
}

// Opened for the run, or the caller's, kept open for all its runs: read-only either way.
TEST(LauncherTest, WithoutInputTheChildReadsTheNullDevice) {
  UniqueFd shared = OpenNullInput();
  ASSERT_TRUE(shared);
  for (int null_fd : {-1, shared.get()}) {
    SCOPED_TRACE(null_fd < 0 ? "its own" : "the caller's");
    Command cmd = Sh(
        "readlink /proc/$$/fd/0; sed -n 's/^flags:.*\\(.\\)$/mode \\1/p' /proc/$$/fdinfo/0; wc -c");
    LaunchControl control;
    control.null_fd = null_fd;
    LaunchResult r = Launch(cmd, kDefaultOutputLimit, control);
    ASSERT_EQ(r.ExitCode(), 0) << r.err.text();
    EXPECT_EQ(r.output, "/dev/null\nmode 0\n0\n");
  }
  EXPECT_GE(::fcntl(shared.get(), F_GETFD), 0) << "the caller's descriptor stays open";
}

TEST(LauncherTest, ChildThatIgnoresOrClosesItsInputIsNotAFailure) {
  std::string body(8 << 20, 'q');
  for (const char* script :
       {"exit 0", "exec 0<&-; sleep 0.1; echo done", "head -c 10 >/dev/null; echo done"}) {
    Command cmd = Sh(script);
    cmd.input = body;
    LaunchResult r = Launch(cmd);
    EXPECT_EQ(r.ExitCode(), 0) << script << ": " << r.err.text();
    EXPECT_EQ(r.state, State::kExited) << script;
  }
  // A failing status still wins over the broken input pipe.
  Command cmd = Sh("exit 7");
  cmd.input = body;
  EXPECT_EQ(Launch(cmd).ExitCode(), 7);
}

TEST(LauncherTest, OutputAndErrorAreCollectedTogetherInArrivalOrder) {
  Command cmd = Sh("echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 1");
  LaunchResult r = Launch(cmd);
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_TRUE(r.collected);
  EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2\n");
}

// The output is collected until its last writer closes it, however that comes: the child
// closing it early and running on, the child's exit, or a descendant's after that.
TEST(LauncherTest, OutputEndsWithItsLastWriter) {
  const struct {
    const char* name;
    std::string script;
    int exit_code;
    std::string output;
  } cases[] = {
      {"closed early, exit later", "echo before; exec >&- 2>&-; sleep 0.2; exit 3", 3, "before\n"},
      {"closed at the exit", "exec /bin/true", 0, ""},
      {"a descendant writes after the exit", "(sleep 0.3; echo late) & echo early", 0,
       "early\nlate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = Sh(c.script);
    LaunchResult r = Launch(cmd);
    EXPECT_EQ(r.ExitCode(), c.exit_code) << r.err.text();
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(LauncherTest, FloodedOutputKeepsHeadAndTailWithinTheBound) {
  Command cmd = Sh("printf START; head -c 5000000 /dev/zero | tr '\\0' x; printf END");
  LaunchResult r = Launch(cmd, 1000);
  ASSERT_EQ(r.ExitCode(), 0) << r.err.text();
  const std::string marker = "\n[... 4999008 bytes of output omitted ...]\n";
  EXPECT_EQ(r.output, "START" + std::string(495, 'x') + marker + std::string(497, 'x') + "END");

  Command small = Sh("printf 'short'");
  EXPECT_EQ(Launch(small, 1000).output, "short");
}

TEST(LauncherTest, SinksReceiveTheirStreamsAndNothingIsCollected) {
  auto out = std::make_shared<RecordingWriter>();
  auto err = std::make_shared<RecordingWriter>();
  Command both = Sh("echo to-out; echo to-err >&2");
  both.output = out;
  both.error_output = err;
  LaunchResult r = Launch(both);
  EXPECT_EQ(r.ExitCode(), 0);
  EXPECT_FALSE(r.collected);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(out->text, "to-out\n");
  EXPECT_EQ(err->text, "to-err\n");

  // Only one sink: the other stream goes to the null device.
  auto only = std::make_shared<RecordingWriter>();
  Command one = Sh("echo to-out; echo to-err >&2; readlink /proc/$$/fd/2");
  one.output = only;
  EXPECT_EQ(Launch(one).ExitCode(), 0);
  EXPECT_EQ(only->text, "to-out\n/dev/null\n");

  // A sink that fails turns a clean exit into a collection failure.
  auto broken = std::make_shared<RecordingWriter>();
  broken->fail = true;
  Command failing = Sh("echo data");
  failing.output = broken;
  LaunchResult f = Launch(failing);
  EXPECT_EQ(f.state, State::kCollectFailed);
  EXPECT_EQ(f.ExitCode(), 1);
  EXPECT_EQ(f.err.text(), "sink is full");
}

TEST(LauncherTest, DescriptorThreeCarriesItsContentThenEndOfFile) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  // More than fits into a pipe is fed from the launcher while the child reads.
  std::string rest(3 << 20, 'm');
  Command cmd = Sh("cat <&3 | wc -c; cat <&3 | wc -c");
  cmd.extra_file = UniqueFd(fds[0]);
  cmd.extra_file_writer = UniqueFd(fds[1]);
  cmd.extra_file_pending = rest;
  LaunchResult r = Launch(cmd);
  ASSERT_EQ(r.ExitCode(), 0) << r.err.text();
  EXPECT_EQ(r.output, std::to_string(3 + rest.size()) + "\n0\n");
}

// A stop (deadline or abort) sends SIGTERM to the child's group, SIGKILL after the grace,
// and counts the run as ended by a signal; a run that was over first keeps its outcome.
TEST(LauncherTest, DeadlineAndAbortStopTheChild) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string late = dir / "late";
  struct Case {
    const char* name;
    std::string script;
    std::chrono::nanoseconds timeout;
    bool abort;  // requested 300 ms after the start
    State state;
    int signal;
    bool timed_out, aborted;
    int exit_code;
    std::string err;
    std::string output;
  };
  const Case cases[] = {
      {"abort stops a sleeper", "exec sleep 60", 0s, true, State::kSignaled, SIGTERM, false, true,
       -1, "execution aborted: signal: terminated", ""},
      {"deadline stops a sleeper", "exec sleep 60", 300ms, false, State::kSignaled, SIGTERM, true,
       false, -1, "execution timeout 300ms exceeded: signal: terminated", ""},
      // The trap runs in the shell, its sleeps die of SIGTERM (the shell's note of that goes
      // to the null device): only SIGKILL ends the loop.
      {"SIGTERM trapped: SIGKILL after the grace",
       "exec 2>/dev/null; trap 'echo term' TERM; echo up; "
       "while :; do sleep 0.1; done",
       300ms, false, State::kSignaled, SIGKILL, true, false, -1,
       "execution timeout 300ms exceeded: signal: killed", "up\nterm\n"},
      {"SIGTERM ends it cleanly: still a signal's outcome",
       "exec 2>/dev/null; trap 'exit 0' TERM; echo up; "
       "while :; do sleep 0.1; done",
       0s, true, State::kExited, 0, false, true, -1, "execution aborted: exit status 0", "up\n"},
      // What the child started is stopped with it and does not hold the output open.
      {"the child's descendants are stopped too", "(sleep 2; echo late > " + late + ") & sleep 60",
       300ms, false, State::kSignaled, SIGTERM, true, false, -1,
       "execution timeout 300ms exceeded: signal: terminated", ""},
      {"a run over in time keeps its outcome", "echo quick; exit 3", 10s, false, State::kExited, 0,
       false, false, 3, "exit status 3", "quick\n"},
      // Exited in time, but a descendant holds the output: the deadline ends that wait only.
      {"exited child, lingering descendant", "echo done; sleep 60 & exit 0", 300ms, false,
       State::kExited, 0, false, false, 0, "", "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    LaunchControl control{c.timeout, stop.get_token(), 500ms};
    std::jthread aborter;
    if (c.abort) {
      aborter = std::jthread([&stop] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
    }
    Command cmd = Sh(c.script);
    LaunchResult r = Launch(cmd, kDefaultOutputLimit, control);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.aborted, c.aborted);
    EXPECT_EQ(r.ExitCode(), c.exit_code);
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.output, c.output);
  }
  // Had the background subshell survived, it would have written this by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(testing::FileExists(late));
}

// A caller's abort descriptor serves run after run: a run that ends by itself leaves it
// usable, the abort stops the run in progress, and no run starts after it.
TEST(LauncherTest, SharedAbortDescriptorStopsTheRunInProgress) {
  using namespace std::chrono_literals;
  std::stop_source stop;
  AbortDescriptor abort;
  ASSERT_FALSE(abort.Open(stop.get_token()));
  ASSERT_GE(abort.fd(), 0);
  LaunchControl control{0s, stop.get_token(), 500ms};
  control.abort_fd = abort.fd();
  const auto before = testing::OpenFds();

  Command quick = Sh("exit 0");
  EXPECT_EQ(Launch(quick, kDefaultOutputLimit, control).ExitCode(), 0);
  std::jthread aborter([&stop] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  Command sleeper = Sh("exec sleep 60");
  LaunchResult r = Launch(sleeper, kDefaultOutputLimit, control);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.err.text(), "execution aborted: signal: terminated");
  Command after = Sh("exit 0");
  LaunchResult late = Launch(after, kDefaultOutputLimit, control);
  EXPECT_EQ(late.state, State::kStartFailed);
  EXPECT_EQ(late.err.text(), "execution aborted before it started");
  EXPECT_EQ(testing::OpenFds(), before) << "runs open no descriptor they leave behind";
}

TEST(LauncherTest, AbortRequestedBeforeTheStartStartsNothing) {
  TempDir dir;
  std::stop_source stop;
  stop.request_stop();
  Command cmd = Sh("touch " + (dir / "ran"));
  LaunchResult r = Launch(cmd, kDefaultOutputLimit, {std::chrono::seconds(0), stop.get_token()});
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.state, State::kStartFailed);
  EXPECT_EQ(r.ExitCode(), -1);
  EXPECT_FALSE(testing::FileExists(dir / "ran"));
}

// The service raises its own soft limit; the child gets the one the service started with.
TEST(LauncherTest, ChildGetsTheOriginalDescriptorLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  struct rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(RaiseOpenFileLimit().ok());
  struct rlimit raised {};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);

  // Set back before the exec: the program never runs with the raised limit.
  Command cmd = Sh("ulimit -Sn; ulimit -Hn");
  LaunchResult r = Launch(cmd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(r.ExitCode(), 0) << r.err.text();
  std::string hard = saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max);
  EXPECT_EQ(r.output, "256\n" + hard + "\n");
}

// True once `pid` is gone or a zombie (nothing reaps the orphans of a test).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z';
}

// A service SIGKILLed while its child runs: the child (PR_SET_PDEATHSIG) and what the child
// started (the guard kills the child's group) end at once, instead of running on while the
// broker hands their message to another consumer.
TEST(LauncherTest, ChildAndItsDescendantsDieWithTheService) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    std::string script;
    size_t pids;
    bool guard;
  } cases[] = {
      {"the child, by its parent-death signal", "echo $$ > PIDS; exec sleep 60", 1, false},
      {"a shell worker and its sleep, by the guard",
       "echo $$ > PIDS; sleep 60 & echo $! >> PIDS; wait", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pids_file = dir / "pids";
    std::string script = c.script;
    for (size_t at; (at = script.find("PIDS")) != std::string::npos;) {
      script.replace(at, 4, pids_file);
    }
    // The "service": a process of its own with its guard, launching as the service does.
    pid_t service = ::fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
      if (c.guard) (void)StartChildGuard();
      Command cmd = Sh(script);
      (void)Launch(cmd);
      ::_exit(0);
    }
    std::vector<pid_t> pids;
    auto read_pids = [&] {
      pids.clear();
      std::ifstream in(pids_file);
      for (pid_t p; in >> p;) pids.push_back(p);
      return pids.size() == c.pids;
    };
    bool started = false;
    for (int i = 0; i < 200 && !(started = read_pids()); ++i) std::this_thread::sleep_for(25ms);
    ::kill(service, SIGKILL);
    int status;
    ::waitpid(service, &status, 0);
    ASSERT_TRUE(started) << "the worker did not start";
    for (pid_t p : pids) {
      bool ended = false;
      for (int i = 0; i < 40 && !(ended = Ended(p)); ++i) std::this_thread::sleep_for(25ms);
      EXPECT_TRUE(ended) << "process " << p << " outlived the service by 1 s";
      if (!ended) ::kill(p, SIGKILL);
    }
  }
}

// A guard that has died leaves its pipe without a reader; the child's record then raises
// SIGPIPE, which must not kill it before its exec, whatever the service does with SIGPIPE.
TEST(LauncherTest, AChildWhoseGuardIsGoneStillRuns) {
  for (auto disposition : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(disposition == SIG_IGN ? "SIGPIPE ignored" : "SIGPIPE at its default");
    struct sigaction was {};
    struct sigaction now {};
    now.sa_handler = disposition;
    ASSERT_EQ(::sigaction(SIGPIPE, &now, &was), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);  // the guard is gone
    const int guard = ::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(pipe_fds[1]);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int null_high = ::fcntl(null, F_DUPFD_CLOEXEC, 10);
    ::close(null);
    std::string sh = "/bin/sh", flag = "-c", script = "exit 7";
    char* argv[] = {sh.data(), flag.data(), script.data(), nullptr};
    char* envp[] = {nullptr};
    SpawnRequest request;
    request.path = "/bin/sh";
    request.argv = argv;
    request.envp = envp;
    request.fds = {null_high, null_high, null_high, -1};
    request.guard_fd = guard;
    Result<pid_t> pid = SpawnChild(request);
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 7);
    }
    ::close(guard);
    ::close(null_high);
    ::sigaction(SIGPIPE, &was, nullptr);
  }
}

// Children share the service's memory until their exec, while other threads run and start
// children of their own. Under ThreadSanitizer this also catches a spawn that upsets the
// sanitizer's own bookkeeping: it then aborts at the next thread start.
TEST(LauncherTest, ThreadsStartChildrenAtOnceAndTheServiceGoesOn) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 15;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        int code = 10 * t + i % 10;
        Command cmd = Sh("echo run " + std::to_string(code) + "; exit " + std::to_string(code));
        LaunchResult r = Launch(cmd);
        if (r.ExitCode() != code || r.output != "run " + std::to_string(code) + "\n") {
          failures[t].push_back(std::to_string(code) + ": exit " + std::to_string(r.ExitCode()) +
                                ", output \"" + r.output + "\"");
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
  }
  bool ran = false;
  std::thread after([&ran] {
    Command cmd = Sh("exit 0");
    ran = Launch(cmd).ExitCode() == 0;
  });
  after.join();
  EXPECT_TRUE(ran);
}

TEST(LauncherTest, LookPathFollowsGoRules) {
  TempDir dir;
  testing::WriteScript(dir / "tool", "#!/bin/sh\n");
  testing::WriteScript(dir / "plain", "");
  ::chmod((dir / "plain").c_str(), 0644);
  std::vector<std::string> env = {"PATH=/nonexistent:" + dir.path()};
  EXPECT_EQ(*LookPath("tool", env), dir / "tool");
  EXPECT_EQ(LookPath("plain", env).error().text(),
            R"(exec: "plain": executable file not found in $PATH)");
  EXPECT_EQ(*LookPath("./relative/x", env), "./relative/x");
  EXPECT_FALSE(LookPath("tool", {}).ok());
  EXPECT_FALSE(LookPath("tool", {"PATH="}).ok());
}

using namespace std::chrono_literals;

// Hostile children: output that comes late or fast, input the child does not want, many
// runs and many threads; each checks what was lost and what was left behind.

Command HostileSh(const std::string& script, std::optional<std::string> input = std::nullopt) {
  Command cmd;
  cmd.path = "sh";
  cmd.args = {"-c", script};
  cmd.env = ExecutableEnvironment();
  cmd.input = std::move(input);
  return cmd;
}

// Children of this process not reaped yet (zombies included).
size_t Unreaped() {
  siginfo_t info{};
  size_t n = 0;
  // WNOWAIT: looks without reaping; each distinct pid once is enough for "any left".
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) ++n;
  return n;
}

TEST(LauncherTest, OutputOfFastAndLateWritersIsWhole) {
  const std::string big(300 << 10, 'x');  // well over a pipe
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> input;
    std::string output;
  };
  const Case cases[] = {
      {"writes then exits at once", "printf abc", std::nullopt, "abc"},
      {"a descendant writes after the leader's exit", "(sleep 0.3; printf late) & printf early",
       std::nullopt, "earlylate"},
      {"a descendant of a descendant writes after both exit",
       "( (sleep 0.2; printf deep) & ) ; printf top", std::nullopt, "topdeep"},
      {"input over a pipe echoed back", "cat", big, big},
      {"input over a pipe, the child reads a little", "head -c 3", big, "xxx"},
      {"input over a pipe, never read", "printf done", big, "done"},
      {"input over a pipe, closed at once", "exec 0<&-; sleep 0.1; printf closed", big, "closed"},
      {"output over a pipe after input over a pipe",
       "cat >/dev/null; head -c 200000 /dev/zero | tr '\\0' y", big, std::string(200000, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      Command cmd = HostileSh(c.script, c.input);
      LaunchResult r = Launch(cmd, 1 << 20, LaunchControl{});
      ASSERT_EQ(r.ExitCode(), 0) << r.err.text();
      ASSERT_EQ(r.output.size(), c.output.size()) << "round " << round;
      ASSERT_EQ(r.output, c.output) << "round " << round;
    }
  }
  EXPECT_EQ(Unreaped(), 0u);
}

TEST(LauncherTest, AThousandRunsLeaveNoDescriptorOrZombie) {
  std::stop_source stop;
  AbortDescriptor abort;
  ASSERT_FALSE(abort.Open(stop.get_token()));
  UniqueFd null_fd = OpenNullInput();
  LaunchControl control{10s, stop.get_token()};
  control.abort_fd = abort.fd();
  control.null_fd = null_fd.get();
  const auto before = testing::OpenFds();
  const std::string input(100 << 10, 'i');
  size_t wrong = 0;
  for (int i = 0; i < 1000; ++i) {
    Command cmd =
        i % 2 ? HostileSh("head -c 10; (printf x) &", input) : HostileSh("printf y; exit 3");
    LaunchResult r = Launch(cmd, 1 << 20, control);
    wrong += !(i % 2 ? r.ExitCode() == 0 && r.output == std::string(10, 'i') + "x"
                     : r.ExitCode() == 3 && r.output == "y");
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(testing::OpenFds(), before);
  EXPECT_EQ(Unreaped(), 0u);
}

// Threads that spawn, end, and are replaced by new ones (whose child stacks may land where
// the old ones were), many at once.
TEST(LauncherTest, ManyShortLivedThreadsSpawnAtOnce) {
  std::atomic<int> wrong{0}, runs{0};
  for (int wave = 0; wave < 5; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 48; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::string want = std::to_string(t) + "-" + std::to_string(i);
          Command cmd = HostileSh("cat; printf -- \"-$0\"", want);
          cmd.args.push_back(std::to_string(i));
          LaunchResult r = Launch(cmd, 1 << 20, LaunchControl{});
          wrong += r.output != want + "-" + std::to_string(i) || r.ExitCode() != 0;
          ++runs;
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "of " << runs.load();
  EXPECT_EQ(Unreaped(), 0u);
}

// The timeout ends the whole group, the leader's descendants too, and leaves nothing.
TEST(LauncherTest, TimeoutEndsTheWholeGroup) {
  skelvar::testing::TempDir dir;
  const std::string pidfile = dir.path() + "/pids";
  Command cmd = HostileSh("sleep 100 & echo $! >" + pidfile +
                          "; (sleep 100; echo never) & echo $! >>" + pidfile + "; exec sleep 100");
  LaunchControl control{300ms, {}, 200ms};
  auto start = std::chrono::steady_clock::now();
  LaunchResult r = Launch(cmd, 1 << 20, control);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.timed_out);
  std::this_thread::sleep_for(100ms);
  std::string pids = testing::ReadFile(pidfile);
  for (size_t at = 0; at < pids.size();) {
    size_t end = pids.find('\n', at);
    pid_t pid = std::stoi(pids.substr(at, end - at));
    std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << pid << ": " << stat;
    at = end + 1;
  }
  EXPECT_EQ(Unreaped(), 0u);
}

}  // namespace
}  // namespace skelvar::processing
