// The exporter as a process: start-up, serving, the orderly stop on signals, set-up and
// serving failures, and the command line's outputs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_process.h"
#include "support/http_get.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace skelvar::testing {
namespace {

using namespace std::chrono_literals;

// The messages of the service log's formatted lines, in order ("INFO Stopping Server").
// A text written to standard output without a line end may precede a line.
std::vector<std::string> LogMessages(const std::string& out) {
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    // "[LEVEL] TIME  [FILE:LINE]: FIELDS MESSAGE"
    for (const char* level : {"ERROR", "WARNING", "INFO", "DEBUG"}) {
      size_t at = line.find(std::string("[") + level + "] ");
      if (at == std::string::npos) continue;
      size_t position = line.find("  [", at);
      size_t colon = position == std::string::npos ? position : line.find("]: ", position);
      if (colon == std::string::npos) break;
      std::string message = line.substr(colon + 3);
      if (!message.empty() && message[0] == ' ') message.erase(0, 1);  // no fields
      messages.push_back(std::string(level) + " " + message);
      break;
    }
  }
  return messages;
}

// Fails unless `want` appears in `have` in this order (other entries may come between).
void ExpectInOrder(const std::vector<std::string>& have, const std::vector<std::string>& want,
                   const std::string& context) {
  size_t i = 0;
  for (const std::string& h : have) {
    if (i < want.size() && h == want[i]) i++;
  }
  EXPECT_EQ(i, want.size()) << "missing in order from: " << (i < want.size() ? want[i] : "")
                            << "\n--- output:\n"
                            << context;
}

class ShellProcess : public ::testing::Test {
 protected:
  void SetUp() override { collector_ = dir_.Write("collector.yaml", "executable: /bin/true\n"); }

  // A settings file listening on a free port with the log file in the temp directory.
  std::string Config(int port, const std::string& extra = "", const std::string& name = "c.yaml") {
    return dir_.Write(name, "port: " + std::to_string(port) + "\nlog:\n  log_path: " + dir_.path() +
                                "/" + name + ".log\n" + extra);
  }

  std::unique_ptr<Process> Start(std::vector<std::string> args) {
    auto p =
        Process::Start(ExporterPath(), std::move(args), {{"SKELVAR_COLLECTOR_CONFIG", collector_}});
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // Waits until the exporter answers /healthz.
  static bool WaitServing(Process& p, int port) {
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < deadline;) {
      auto answer = HttpGet(port, "/healthz", 2s);
      if (answer.ok() && answer->status == 200) return true;
      if (!p.Running()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir dir_;
  std::string collector_;
};

TEST_F(ShellProcess, ServesWithDefaultsAndStopsInOrderOnSigterm) {
  int port = FreePort();
  std::string config = Config(port);
  auto p = Start({"--config", config});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitServing(*p, port)) << p->Stdout() << p->Stderr();

  auto health = HttpGet(port, "/healthz");
  ASSERT_TRUE(health.ok());
  EXPECT_NE(health->body.find("skelvar_exporter is running normally."), std::string::npos);
  auto metrics = HttpGet(port, "/metrics");  // the default metrics path
  ASSERT_TRUE(metrics.ok()) << metrics.error().text();
  EXPECT_EQ(metrics->status, 200);

  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Wait(15s)) << "still running after SIGTERM";
  EXPECT_EQ(p->TermSignal(), 0);
  EXPECT_EQ(p->ExitCode(), 0) << p->Stderr();

  std::string out = p->Stdout();
  ExpectInOrder(LogMessages(out),
                {"INFO Server is running on 127.0.0.1:" + std::to_string(port),
                 "INFO skelvar_exporter sucessfully setup. SetUp running.",
                 "INFO Runing  skelvar_exporter", "INFO service received signal: terminated",
                 "INFO Stopping Server", "INFO Shutting down server...",
                 "INFO Server gracefully stopped", "INFO Exit exporter server completed"},
                out);
  // LogOutput: the raw text with no line break, then the same text as a log line.
  EXPECT_NE(out.find("Shutting down server...[INFO] "), std::string::npos) << out;

  // Before the configured log: the plain layout on standard error.
  std::string err = p->Stderr();
  EXPECT_NE(
      err.find("level=info msg=\"skelvar_exporter version: " SKELVAR_EXPORTER_VERSION "\\n\""),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("level=info msg=\"Loaded config file from: " + config + "\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("level=info msg=\"CommonConfig file loaded\""), std::string::npos) << err;
  EXPECT_EQ(err.find("Error get config"), std::string::npos) << err;  // collector settings read
  EXPECT_EQ(err.find("level=error"), std::string::npos) << err;

  // The same lines reach the log file, at the default debug level.
  std::string file;
  {
    FILE* f = fopen((config + ".log").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
    fclose(f);
  }
  ExpectInOrder(LogMessages(file),
                {"INFO service received signal: terminated", "INFO Exit exporter server completed"},
                file);
}

// As process 1 of a pid namespace (a container without an init, `docker stop`): the kernel
// drops a signal left at its default disposition there, so a stop must still reach the
// service and end it as everywhere else.
TEST_F(ShellProcess, AsProcessOneItStopsOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root here";
  int port = FreePort();
  std::string config = Config(port);
  auto started = Process::Start(
      "/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", ExporterPath(), "--config", config},
      {{"SKELVAR_COLLECTOR_CONFIG", collector_}});
  ASSERT_TRUE(started.ok()) << started.error().text();
  Process& unshare = **started;
  ASSERT_TRUE(WaitServing(unshare, port)) << unshare.Stdout() << unshare.Stderr();
  // The exporter: the one child of unshare, which waits for it and exits with its status.
  pid_t exporter = 0;
  std::ifstream(("/proc/" + std::to_string(unshare.pid()) + "/task/" +
                 std::to_string(unshare.pid()) + "/children")
                    .c_str()) >>
      exporter;
  ASSERT_GT(exporter, 0);
  EXPECT_NE(unshare.Stderr().find("running as process 1"), std::string::npos) << unshare.Stderr();
  ASSERT_EQ(::kill(exporter, SIGTERM), 0);
  ASSERT_TRUE(unshare.Wait(15s)) << "process 1 did not stop on SIGTERM";
  EXPECT_EQ(unshare.ExitCode(), 0) << unshare.Stderr();
  ExpectInOrder(LogMessages(unshare.Stdout()),
                {"INFO service received signal: terminated", "INFO Exit exporter server completed"},
                unshare.Stdout());
  if (unshare.Running()) unshare.Signal(SIGKILL);
}

TEST_F(ShellProcess, SecondInstanceOnTheSamePortFailsWithStatusOne) {
  int port = FreePort();
  auto first = Start({"--config", Config(port, "", "first.yaml")});
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitServing(*first, port));

  auto second = Start({"--config", Config(port, "", "second.yaml")});
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Wait(15s)) << "the second instance kept running";
  EXPECT_EQ(second->ExitCode(), 1);
  std::string out = second->Stdout();
  auto messages = LogMessages(out);
  std::string listen_error;
  for (const std::string& m : messages) {
    if (m.rfind("ERROR Run error: ", 0) == 0) listen_error = m.substr(17);
  }
  ASSERT_FALSE(listen_error.empty()) << out;
  EXPECT_NE(listen_error.find("address already in use"), std::string::npos) << listen_error;
  ExpectInOrder(messages,
                {"ERROR ListenAndServe Error: " + listen_error, "ERROR Run error: " + listen_error,
                 "INFO Stopping Server", "INFO Server gracefully stopped",
                 "INFO Exit exporter server completed"},
                out);
  // The error text is the last line on standard error.
  std::string err = second->Stderr();
  ASSERT_GE(err.size(), listen_error.size() + 1);
  EXPECT_EQ(err.substr(err.size() - listen_error.size() - 1), listen_error + "\n") << err;

  // The first one is unaffected.
  EXPECT_TRUE(first->Running());
  EXPECT_TRUE(HttpGet(port, "/healthz").ok());
  first->Signal(SIGTERM);
  ASSERT_TRUE(first->Wait(15s));
  EXPECT_EQ(first->ExitCode(), 0);
}

TEST_F(ShellProcess, FailingLogSetUpEndsWithStatusOneAndNeverListens) {
  int port = FreePort();
  auto p = Start({"--config", Config(port, "  max_size: ten\n")});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait(15s));
  EXPECT_EQ(p->ExitCode(), 1);
  EXPECT_FALSE(Listening(port));
  EXPECT_EQ(p->Stdout(), "");  // the configured log never took over
  std::string err = p->Stderr();
  size_t parse_line = err.find("level=error msg=\"Parsing log size failed: ");
  size_t first = err.find("level=error msg=\"SetUp error: ");
  size_t second = err.find("level=error msg=\"SetUp error: ", first + 1);
  ASSERT_NE(parse_line, std::string::npos) << err;
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(second, std::string::npos) << err;
  EXPECT_LT(parse_line, first);
  EXPECT_EQ(err.find("level=error msg=\"SetUp error: ", second + 1), std::string::npos) << err;
  // Then the error text alone.
  size_t last_nl = err.rfind('\n', err.size() - 2);
  std::string last = err.substr(last_nl + 1);
  EXPECT_EQ(last.find("level="), std::string::npos) << err;
  EXPECT_NE(err.find(last.substr(0, last.size() - 1), first), std::string::npos);
}

TEST_F(ShellProcess, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  } cases[] = {
      {{"-h"}, 0, "usage: skelvar_exporter [<flags>]\n"},
      {{"--help"}, 0, "usage: skelvar_exporter [<flags>]\n"},
      {{"--bogus"}, 1, "skelvar_exporter: error: unknown long flag '--bogus', try --help\n"},
      {{"-s"}, 1, "skelvar_exporter: error: expected argument for flag '-s', try --help\n"},
      {{"--rate_limit_interval=soon"},
       1,
       "skelvar_exporter: error: time: invalid duration \"soon\", try --help\n"},
  };
  for (const Case& c : cases) {
    auto p = Start(c.args);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Wait(15s)) << c.args[0];
    EXPECT_EQ(p->ExitCode(), c.status) << c.args[0];
    EXPECT_EQ(p->Stdout(), "") << c.args[0];
    std::string err = p->Stderr();
    // Start-up lines of the logger's initial form may come first.
    size_t at = err.find(c.err_prefix);
    ASSERT_NE(at, std::string::npos) << c.args[0] << "\n" << err;
    if (c.status == 1) {
      EXPECT_EQ(err.substr(at), c.err_prefix);
    } else {
      EXPECT_NE(err.find("-c, --config=\"/etc/vexa-exporter/skelvar-exporter.yaml\""),
                std::string::npos);
    }
    // The version line comes first: parsing is the first step of SetUp.
    EXPECT_LT(
        err.find("level=info msg=\"skelvar_exporter version: " SKELVAR_EXPORTER_VERSION "\\n\""),
        at)
        << err;
  }
}

TEST_F(ShellProcess, ScrapeAndRateLimitFlags) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> stderr_lines;  // plain layout, right after parsing
    bool override_logged;
    int second_scrape_status;
  } cases[] = {
      {{"--no-use_ratelimit"}, {}, false, 200},
      {{"-s", "ftp://example.com/"},
       {"level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"",
        "level=warning msg=\"Use default scrape uri: \""},
       false,
       200},
      {{"-sexample.com"},
       {"level=warning msg=\"Invalid scrape uri: invalid URI format: parse \\\"example.com\\\": "
        "invalid URI for request\""},
       false,
       200},
      {{"--scrape_uri=http://localhost:9419/metrics", "--insecure"},
       {"level=warning msg=\"Insecure mode enabled, this is not recommended for production use.\""},
       true,
       200},
      {{"--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1h"}, {}, false, 429},
  };
  for (const Case& c : cases) {
    int port = FreePort();
    std::vector<std::string> args = {"--config", Config(port)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto p = Start(args);
    ASSERT_TRUE(p);
    ASSERT_TRUE(WaitServing(*p, port)) << c.flags[0] << p->Stderr();
    auto first = HttpGet(port, "/metrics");
    auto second = HttpGet(port, "/metrics");
    ASSERT_TRUE(first.ok() && second.ok()) << c.flags[0];
    EXPECT_EQ(first->status, 200) << c.flags[0];
    EXPECT_EQ(second->status, c.second_scrape_status) << c.flags[0];
    p->Signal(SIGINT);
    ASSERT_TRUE(p->Wait(15s));
    EXPECT_EQ(p->ExitCode(), 0) << c.flags[0];
    std::string err = p->Stderr();
    for (const std::string& line : c.stderr_lines)
      EXPECT_NE(err.find(line + "\n"), std::string::npos) << line << "\n" << err;
    std::string out = p->Stdout();
    bool logged = out.find("Using command-line parameters to override configuration parameters") !=
                  std::string::npos;
    EXPECT_EQ(logged, c.override_logged) << c.flags[0];
    ExpectInOrder(LogMessages(out), {"INFO service received signal: interrupt"}, out);
  }
}

// Where the collector's keys came from, and the collector keys of a `--config` file that
// another file overrules: one line each after the scrape settings, between the fixed lines
// of set-up and serving.
TEST_F(ShellProcess, StartUpSaysWhereTheCollectorKeysCameFrom) {
  const std::string d = dir_.path();
  const std::string linked = d + "/linked.yaml";
  const std::string missing = d + "/missing.yaml";
  struct Case {
    std::string name;
    std::string collector_text;  // written to collector.yaml; empty: no such file
    std::string config_keys;     // collector keys in the --config file
    std::string env;             // SKELVAR_COLLECTOR_CONFIG
    std::string info;            // the line about the collector's file
    std::string warning;         // the line about keys not in force; empty: none
  } cases[] = {
      {"another file, no collector keys in --config", "executable: /bin/true\n", "",
       d + "/collector.yaml",
       "Collector settings loaded from: " + d +
           "/collector.yaml (named by SKELVAR_COLLECTOR_CONFIG)",
       ""},
      {"collector keys in --config that the collector's file overrules",
       "executable: /bin/true\nqueue_name: jobs\n",
       "url: amqp://127.0.0.1/\nqueue_name: jobs\nexecutable: /bin/false\n", d + "/collector.yaml",
       "Collector settings loaded from: " + d +
           "/collector.yaml (named by SKELVAR_COLLECTOR_CONFIG)",
       "@CONFIG@ (--config) sets collector keys that are not in force: url, executable; the "
       "collector reads its keys from " +
           d +
           "/collector.yaml (named by "
           "SKELVAR_COLLECTOR_CONFIG) only: set them there, or start the exporter with "
           "SKELVAR_COLLECTOR_CONFIG=@CONFIG@"},
      {"no collector file", "", "queue_name: jobs\n", missing,
       "No collector settings: " + missing +
           " (named by SKELVAR_COLLECTOR_CONFIG) did not load: "
           "open " +
           missing + ": no such file or directory; scrapes consume nothing",
       "@CONFIG@ (--config) sets collector keys that are not in force: queue_name; the collector "
       "reads its keys from " +
           missing +
           " (named by SKELVAR_COLLECTOR_CONFIG) only: set them "
           "there, or start the exporter with SKELVAR_COLLECTOR_CONFIG=@CONFIG@"},
      {"a collector file that names nothing to consume", "pipe: true\n", "", d + "/collector.yaml",
       "Collector settings loaded from: " + d +
           "/collector.yaml (named by "
           "SKELVAR_COLLECTOR_CONFIG); they name no url, executable, configuration or queue_name: "
           "scrapes consume nothing",
       ""},
      {"--config is the collector's file", "", "queue_name: jobs\n", "@CONFIG@",
       "Collector settings loaded from: @CONFIG@ (named by SKELVAR_COLLECTOR_CONFIG)", ""},
      // A key of the wrong type discards the collector's settings; the same file's keys
      // are not another file's.
      {"--config is the collector's file under another name", "",
       "queue_name: jobs\nmax_cycles: many\n", linked,
       // One line: the YAML error's own line breaks become blanks.
       "No collector settings: " + linked +
           " (named by SKELVAR_COLLECTOR_CONFIG) did not load: "
           "yaml: unmarshal errors:   line 5: cannot unmarshal !!str `many` into int64; scrapes "
           "consume nothing",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((d + "/collector.yaml").c_str());
    ::unlink(linked.c_str());
    if (!c.collector_text.empty()) dir_.Write("collector.yaml", c.collector_text);
    int port = FreePort();
    std::string config = Config(port, c.config_keys);
    ASSERT_EQ(::symlink(config.c_str(), linked.c_str()), 0);
    // "@CONFIG@" stands for the --config file's path.
    auto replace = [&config](std::string text) {
      for (size_t at; (at = text.find("@CONFIG@")) != std::string::npos;) {
        text.replace(at, 8, config);
      }
      return text;
    };
    auto p = Process::Start(ExporterPath(), {"--config", config},
                            {{"SKELVAR_COLLECTOR_CONFIG", replace(c.env)}});
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_TRUE(WaitServing(**p, port)) << (*p)->Stdout() << (*p)->Stderr();
    (*p)->Signal(SIGTERM);
    ASSERT_TRUE((*p)->Wait(15s));
    std::string out = (*p)->Stdout();
    std::vector<std::string> want = {"INFO Server is running on 127.0.0.1:" + std::to_string(port),
                                     "INFO " + replace(c.info)};
    if (!c.warning.empty()) want.push_back("WARNING " + replace(c.warning));
    want.insert(want.end(), {"INFO skelvar_exporter sucessfully setup. SetUp running.",
                             "INFO Runing  skelvar_exporter"});
    ExpectInOrder(LogMessages(out), want, out);
    if (c.warning.empty()) {
      EXPECT_EQ(out.find("not in force"), std::string::npos) << out;
    }
    // The lines of set-up before the configured log are where they were.
    std::string err = (*p)->Stderr();
    EXPECT_NE(err.find("level=info msg=\"Loaded config file from: " + config + "\""),
              std::string::npos)
        << err;
  }

  // Without the variable: the fixed path, whether this machine has that file or not.
  int port = FreePort();
  auto p = Process::Start(ExporterPath(), {"--config", Config(port)},
                          {{"SKELVAR_COLLECTOR_CONFIG", ""}});
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE(WaitServing(**p, port)) << (*p)->Stdout() << (*p)->Stderr();
  (*p)->Signal(SIGTERM);
  ASSERT_TRUE((*p)->Wait(15s));
  std::string line;
  for (const std::string& m : LogMessages((*p)->Stdout())) {
    if (m.find("ollector settings") != std::string::npos) line = m;
  }
  const std::string fixed = "/etc/vexa-exporter/skelvar-exporter.yaml (the fixed path)";
  EXPECT_TRUE(line.rfind("INFO Collector settings loaded from: " + fixed, 0) == 0 ||
              line.rfind("INFO No collector settings: " + fixed + " did not load: ", 0) == 0)
      << line;
}

TEST_F(ShellProcess, SlowRequestTimesOutTheStopAndRepeatedSigintsDoNotCrash) {
  int port = FreePort();
  auto p = Start({"--config", Config(port)});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitServing(*p, port));
  // A request whose head never completes keeps its connection active through the stop.
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string partial = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  std::this_thread::sleep_for(200ms);

  ASSERT_TRUE(p->Signal(SIGINT));
  // Keep interrupting while the stop waits out its grace period (bounded: 5 s).
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       p->Running() && std::chrono::steady_clock::now() < deadline;) {
    p->Signal(SIGINT);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(p->Wait(15s));
  ::close(fd);
  EXPECT_EQ(p->TermSignal(), 0) << "ended by a signal";
  EXPECT_EQ(p->ExitCode(), 0);
  std::string out = p->Stdout();
  ExpectInOrder(LogMessages(out),
                {"INFO service received signal: interrupt", "INFO Stopping Server",
                 "WARNING Server shutdown timed out", "INFO Exit exporter server completed"},
                out);
  // The watcher reports only the first signal.
  size_t first = out.find("service received signal");
  EXPECT_EQ(out.find("service received signal", first + 1), std::string::npos) << out;
}

// Runs a shell command line; returns its exit code, standard output and standard error.
struct ShellResult {
  int code = -1;
  std::string out, err;
};
ShellResult RunShell(const std::string& shell, const std::string& script,
                     std::map<std::string, std::string> env = {}) {
  ShellResult r;
  auto p = Process::Start(shell, {"-c", script}, std::move(env));
  if (!p.ok()) {
    r.err = p.error().text();
    return r;
  }
  if (!(*p)->Wait(30s)) {
    r.err = "timed out";
    return r;
  }
  r.code = (*p)->ExitCode();
  r.out = (*p)->Stdout();
  r.err = (*p)->Stderr();
  return r;
}

TEST_F(ShellProcess, ManPageRendersWithoutWarnings) {
  std::string page = dir_.path() + "/skelvar_exporter.1";
  ShellResult gen = RunShell("/bin/sh", "'" + ExporterPath() + "' --help-man > '" + page + "'");
  ASSERT_EQ(gen.code, 0) << gen.err;
  ShellResult man =
      RunShell("/bin/sh", "man --warnings -l '" + page + "'",
               {{"MANPAGER", "cat"}, {"PAGER", "cat"}, {"MANWIDTH", "80"}, {"LC_ALL", "C"}});
  ASSERT_EQ(man.code, 0) << man.err;
  EXPECT_EQ(man.err, "") << "man warnings:\n" << man.err;
  for (const char* text : {"--scrape_uri=SCRAPE_URI", "--rate_limit_interval=1s",
                           "--config=\"/etc/vexa-exporter/skelvar-exporter.yaml\"",
                           "Ignore server certificate if using https, Default: false."}) {
    EXPECT_NE(man.out.find(text), std::string::npos) << text << "\n" << man.out;
  }
}

TEST_F(ShellProcess, CompletionScriptsParseAndComplete) {
  std::string bash = dir_.path() + "/complete.bash";
  std::string zsh = dir_.path() + "/_skelvar_exporter";
  std::string exe = ExporterPath();
  ASSERT_EQ(RunShell("/bin/sh", "'" + exe + "' --completion-script-bash > '" + bash + "'").code, 0);
  ASSERT_EQ(RunShell("/bin/sh", "'" + exe + "' --completion-script-zsh > '" + zsh + "'").code, 0);
  ShellResult bash_n = RunShell("/usr/bin/bash", "bash -n '" + bash + "'");
  EXPECT_EQ(bash_n.code, 0) << bash_n.err;
  ShellResult zsh_n = RunShell("/usr/bin/zsh", "zsh -n '" + zsh + "'");
  EXPECT_EQ(zsh_n.code, 0) << zsh_n.err;

  // Completing with the real program through the installed function.
  ShellResult done =
      RunShell("/usr/bin/bash",
               "source '" + bash + "'\nCOMP_WORDS=('" + exe +
                   "' --insecure --rate)\nCOMP_CWORD=2\n"
                   "_skelvar_exporter_bash_autocomplete\nprintf '%s\\n' \"${COMPREPLY[@]}\"");
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, "--rate_limit_interval\n--rate_limit_size\n");
}

}  // namespace
}  // namespace skelvar::testing
