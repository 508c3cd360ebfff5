// The child guard and the launcher where process ids are handed out again and where the
// guard's helper processes die at awkward moments. Each case runs as the first process of a
// pid namespace of its own, with its own /proc: there /proc/sys/kernel/ns_last_pid makes a
// freed pid the very next one handed out (what a busy machine does by wrapping around), and
// every orphan comes to the case's first process, which can look at it and reap it.
//
// This binary puts its own fork() in front of glibc's (below), so that a case can kill the
// guard's middle process at the one moment that matters; only a case arms it.
#include "processing/child_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/exporter_counters.h"
#include "processing/launcher.h"
#include "test_support.h"

namespace {

// Set in a case's service process only: the fork() of a session leader (the guard's middle
// process, which calls setsid first) is followed by that process's SIGKILL, right after
// it has forked the new guard, as the OOM killer may pick it (it holds as much memory as
// the service).
std::atomic<bool> kill_middle_after_fork{false};

}  // namespace

extern "C" pid_t fork(void) {
  using Fork = pid_t (*)();
  static Fork real = reinterpret_cast<Fork>(::dlsym(RTLD_NEXT, "fork"));
  pid_t pid = real();
  if (pid > 0 && kill_middle_after_fork.load() && ::getsid(0) == ::getpid()) {
    ::kill(::getpid(), SIGKILL);
  }
  return pid;
}

namespace skelvar::processing {
namespace {

using namespace std::chrono_literals;
using skelvar::testing::ReadFile;
using skelvar::testing::TempDir;

Command Sh(const std::string& script) {
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.env = {"PATH=/usr/bin:/bin"};
  return cmd;
}

struct NamespaceRun {
  bool allowed = true;  // false: this machine gives no pid namespace to the test
  std::string report;   // what `body` found wrong; empty when nothing
};

// Runs `body` as the first process of a new pid and mount namespace with /proc mounted for
// it, and returns its report. The test process itself stays where it was.
NamespaceRun InPidNamespace(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {true, "pipe failed"};
  pid_t outer = ::fork();
  if (outer == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
    pid_t init = ::fork();
    if (init == 0) {
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      std::string report = ::mount("proc", "/proc", "proc", 0, nullptr) == 0
                               ? body()
                               : std::string("mounting /proc failed");
      (void)::write(out[1], report.data(), report.size());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::close(out[1]);
  NamespaceRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.report.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) run.allowed = false;
  return run;
}

// In a namespace: the next pid handed out is `pid`.
void NextPidIs(pid_t pid) {
  int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  std::string text = std::to_string(pid - 1);
  (void)::write(fd, text.data(), text.size());
  ::close(fd);
}

// No process and no process group has the id `pid` any more: the kernel may hand it out.
bool IdFree(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH && ::kill(-pid, 0) != 0 && errno == ESRCH;
}

// The leader whose pid `file` gets, once the launcher has reaped it and its id is free.
pid_t FreedLeader(const std::string& file);

// A process of no one's making (no descriptor of the service's) that leads its own group,
// with the pid `pid`; returns once it leads it.
pid_t Bystander(pid_t pid) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  NextPidIs(pid);
  pid_t v = ::fork();
  if (v == 0) {
    ::setpgid(0, 0);
    ::close_range(3, ~0U, 0);
    for (;;) ::pause();
  }
  ::setpgid(v, v);
  ::close(ready[1]);
  char c;
  (void)::read(ready[0], &c, 1);
  ::close(ready[0]);
  return v;
}

// The first number in `path` at or after line `line`, waiting for the file to have it.
pid_t PidFromFile(const std::string& path, int line = 0) {
  for (int i = 0; i < 1000; ++i) {
    std::istringstream in(ReadFile(path));
    pid_t pid = 0;
    for (int at = 0; at <= line && in >> pid; ++at) {
    }
    if (pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

pid_t FreedLeader(const std::string& file) {
  pid_t leader = PidFromFile(file);
  while (leader > 0 && !IdFree(leader)) std::this_thread::sleep_for(5ms);
  return leader;
}

std::string Comm(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/comm"); }

// In a namespace: the guard running there (0 when none appears in 10 s). A new guard names
// itself a moment after its fork.
pid_t GuardInNamespace() {
  for (int i = 0; i < 1000; ++i) {
    for (pid_t p = 2; p < 64; ++p) {
      if (Comm(p) == "skelvar-guard\n") return p;
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// `pid` has ended or is about to: it is gone, a zombie, or has `sig` pending. Kill() makes a
// signal pending before it returns, so this holds as soon as whoever sent it is done.
bool Hit(pid_t pid, int sig) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (status.empty() || status.find("State:\tZ") != std::string::npos) return true;
  for (const char* field : {"SigPnd:\t", "ShdPnd:\t"}) {
    size_t at = status.find(field);
    if (at == std::string::npos) continue;
    unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    if (mask & (1ULL << (sig - 1))) return true;
  }
  return false;
}

// In the namespace's first process: reaps whatever ends until a guard has ended, which it
// does only once it has sent its kills.
void ReapUntilAGuardHasEnded() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) return;
    bool guard = Comm(info.si_pid) == "skelvar-guard\n";
    ::waitpid(info.si_pid, nullptr, 0);
    if (guard) return;
  }
}

// The service of a case: a process of its own, as the exporter is, with SIGPIPE ignored
// and its guard started before any thread.
template <class Body>
pid_t StartService(bool guard, Body body) {
  pid_t service = ::fork();
  if (service == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    if (guard) (void)StartChildGuard();
    body();
    ::_exit(0);
  }
  return service;
}

// Runs `body` in a service with a guard; once it returns a pid, SIGKILLs the service and
// waits for the guard to have done its kills. Returns that pid.
pid_t SigkillServiceOnceItReports(const std::function<pid_t()>& body) {
  int report[2];
  if (::pipe(report) != 0) return 0;
  pid_t service = StartService(true, [&] {
    ::close(report[0]);
    pid_t pid = body();
    (void)::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  });
  ::close(report[1]);
  pid_t pid = 0;
  (void)::read(report[0], &pid, sizeof pid);
  ::close(report[0]);
  ::kill(service, SIGKILL);
  ReapUntilAGuardHasEnded();
  return pid;
}

// A leader the launcher has reaped leaves its pid free while the launch goes on (a
// process that left its group still holds the output). Whoever gets that pid next and
// leads a group must be none of the launcher's business: not signalled by the launch's
// stop, not killed by the guard, and not able to make the launcher forget a group it has
// taken over from the reaped one.
TEST(ChildGuardTest, APidReapedByTheLauncherIsNotUsedAsAGroupAfterwards) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  // Each returns what went wrong.
  const struct {
    const char* name;
    std::function<std::string()> run;
  } cases[] = {
      {"the stop of a timed-out launch reaches only its own group",
       [&] {
         std::string report;
         pid_t service = StartService(false, [&] {
           pid_t bystander = 0;
           std::thread launch([&] {
             Command cmd = Sh("echo $$ > " + a + "; setsid sleep 30 & exit 0");
             LaunchControl control;
             control.timeout = 2s;
             control.kill_grace = 200ms;
             (void)Launch(cmd, kDefaultOutputLimit, control);
           });
           pid_t leader = FreedLeader(a);
           bystander = Bystander(leader);
           launch.join();
           ::_exit(Hit(bystander, SIGTERM) || Hit(bystander, SIGKILL) ? 1 : 0);
         });
         int status = 0;
         ::waitpid(service, &status, 0);
         if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
           report = "the launch's stop signalled the group of a process that took its leader's pid";
         }
         return report;
       }},
      {"a SIGKILLed service's guard kills only groups still running",
       [&] {
         pid_t bystander = SigkillServiceOnceItReports([&] {
           std::thread([&] {
             Command cmd = Sh("echo $$ > " + a + "; setsid sleep 3 & exit 0");
             (void)Launch(cmd);
           }).detach();
           return Bystander(FreedLeader(a));
         });
         return Hit(bystander, SIGKILL)
                    ? std::string(
                          "the guard killed the group of a process that took a reaped leader's pid")
                    : std::string();
       }},
      {"a launch that ends does not forget a group a new spawn took over",
       [&] {
         pid_t descendant = SigkillServiceOnceItReports([&] {
           std::atomic<bool> go{false};
           std::thread first([&] {
             Command cmd = Sh("echo $$ > " + a + "; setsid sleep 1 & exit 0");
             (void)Launch(cmd);
           });
           std::thread second([&] {
             while (!go) std::this_thread::yield();
             Command cmd = Sh("echo $$ > " + b + "; sleep 1000 & echo $! >> " + b + "; wait");
             (void)Launch(cmd);
           });
           NextPidIs(FreedLeader(a));
           go = true;
           pid_t pid = PidFromFile(b, 1);
           first.join();  // its end forgets the group it led
           second.detach();
           return pid;
         });
         std::string report;
         if (descendant <= 0) {
           report = "the second worker did not start";
         } else if (!Hit(descendant, SIGKILL)) {
           report = "what the second worker started outlived the SIGKILLed service";
           ::kill(descendant, SIGKILL);
         }
         return report;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(a.c_str());
    ::unlink(b.c_str());
    NamespaceRun run = InPidNamespace(c.run);
    if (!run.allowed) GTEST_SKIP() << "no pid namespace for this test (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(run.report, "");
  }
}

// A restart of the guard whose middle process dies after it forked the new guard (the
// restart is then taken for failed): the new guard was handed the running groups, and must
// not kill them when the service closes the pipe it was to have used.
TEST(ChildGuardTest, ARestartThatFailsLateKillsNoRunningExecution) {
  TempDir dir;
  const std::string result = dir / "result", started = dir / "started";
  NamespaceRun run = InPidNamespace([&] {
    pid_t service = StartService(true, [&] {
      auto counters = std::make_shared<ExporterCounters>();
      ChildGuardKeeper keeper(counters);
      kill_middle_after_fork = true;
      Command cmd = Sh("echo $$ > " + started + "; sleep 2");
      LaunchResult r = Launch(cmd);
      std::ofstream(result) << (r.err ? r.err.text() : "exit status 0");
    });
    // The guard's death, once the execution runs.
    if (PidFromFile(started) <= 0) return std::string("the execution did not start");
    pid_t guard = GuardInNamespace();
    if (guard == 0) return std::string("no guard");
    ::kill(guard, SIGKILL);
    int status = 0;
    while (::waitpid(service, &status, 0) < 0 && errno == EINTR) {
    }
    std::string outcome = ReadFile(result);
    return outcome == "exit status 0"
               ? std::string()
               : "an execution nobody stopped ended with \"" + outcome + "\"";
  });
  if (!run.allowed) GTEST_SKIP() << "no pid namespace for this test (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(run.report, "");
}

// A service that is the first process of its pid namespace (a container without an init)
// inherits every orphan: the guard is then its child, and one that died must not stay a
// zombie. (Reaping what workers leave behind is an init's job, which the service does not
// take on: it warns at start instead.)
TEST(ChildGuardTest, AServiceThatIsPidOneReapsTheGuardsItOutlives) {
  NamespaceRun run = InPidNamespace([&] {
    ::signal(SIGPIPE, SIG_IGN);
    if (Error err = StartChildGuard()) return "guard: " + err.text();
    auto counters = std::make_shared<ExporterCounters>();
    ChildGuardKeeper keeper(counters);
    auto gone = [](pid_t p) { return ReadFile("/proc/" + std::to_string(p) + "/stat").empty(); };
    std::string report;
    for (int death = 0; death < 3 && report.empty(); ++death) {
      pid_t guard = GuardInNamespace();
      if (guard == 0) return "no guard after " + std::to_string(death) + " death(s)";
      ::kill(guard, SIGKILL);
      bool reaped = false;
      for (int i = 0; i < 1000 && !(reaped = gone(guard)); ++i) std::this_thread::sleep_for(10ms);
      if (!reaped) report = "dead guard " + std::to_string(guard) + " left as a zombie";
    }
    if (report.empty() && counters->child_guard_restarts().load() != 3) {
      report = "restarts counted: " + std::to_string(counters->child_guard_restarts().load());
    }
    return report;
  });
  if (!run.allowed) GTEST_SKIP() << "no pid namespace for this test (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(run.report, "");
}

}  // namespace
}  // namespace skelvar::processing
