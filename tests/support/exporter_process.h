// The built exporter as the process-level tests and the benchmarks run it: a settings file
// written into the case's directory, the binary started on it (optionally behind a wrapper
// such as setpriv), a bounded wait until /healthz answers, HTTP requests, signals, the stop
// and what it printed and logged. The suites differ only in the settings they write.
//
//   TempDir dir;
//   ExporterProcess exporter(dir, {.settings = "port: @PORT@\n", .wait_serving = true});
//   ASSERT_TRUE(exporter.ready()) << exporter.Output();
//   EXPECT_EQ(exporter.Stop(), 0);
//
// One test thread drives it; Scrape and Get may also be called from other threads while it
// lives. The directory must outlive it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/http_get.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace skelvar::testing {

// The exporter built by this tree (build/skelvar_exporter).
std::string ExporterPath();

class ExporterProcess {
 public:
  // Values of Options::collector.
  static inline const std::string kSameFile = "@same";  // the --config file itself
  static inline const std::string kNoFile = "@none";    // a path where nothing is

  struct Options {
    // The --config file's text. "@PORT@" stands for port(), "@DIR@" for the directory.
    std::string settings;
    std::string settings_name = "skelvar-exporter.yaml";
    // SKELVAR_COLLECTOR_CONFIG: kSameFile, kNoFile, or the text of a file of its own
    // (placeholders filled as in `settings`).
    std::string collector = kSameFile;
    bool config_flag = true;                      // false: --config is left to `flags`
    std::vector<std::string> flags = {};          // after --config FILE
    std::map<std::string, std::string> env = {};  // besides SKELVAR_COLLECTOR_CONFIG
    std::vector<std::string> wrapper = {};        // runs the exporter (setpriv, prlimit, ...)
    bool cwd_in_dir = true;                       // the directory is the working directory
    std::set<int> closed_std = {};                // standard descriptors it starts without
    // Wait (up to 20 s) in the constructor until /healthz answers 200; see ready().
    bool wait_serving = false;
    // At destruction a running exporter gets SIGTERM and 15 s to stop before SIGKILL;
    // false: SIGKILL at once.
    bool terminate_at_end = true;
  };

  // Writes the settings and starts the exporter; started() tells whether it was spawned.
  ExporterProcess(const TempDir& dir, Options options);
  ~ExporterProcess();
  ExporterProcess(const ExporterProcess&) = delete;
  ExporterProcess& operator=(const ExporterProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  // The constructor's wait (Options::wait_serving) found it serving.
  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Only when started().
  Process& process() { return *process_; }
  const Process& process() const { return *process_; }
  const std::string& config() const { return config_; }
  // The service log's file, where the suites' settings put it.
  std::string LogPath() const { return dir_ / "exporter.log"; }
  std::string Log() const;

  // Waits until /healthz answers 200; false when the process ended or `limit` passed first.
  bool Serving(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True when `text` shows on standard output or error within `limit`.
  bool Shows(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // A GET on 127.0.0.1:port(). A failed request gives status 0 with the failure as body.
  HttpAnswer Request(const std::string& target, std::chrono::milliseconds timeout,
                     const std::string& headers = "") const;
  // One scrape of /metrics, as Request.
  HttpAnswer Scrape(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    const std::string& headers = "") const;

  bool Signal(int signal);
  // SIGTERM (when still running), then Wait.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The exit code once it ended within `limit`; -2 while it still runs.
  int Wait(std::chrono::milliseconds limit);

  // For failure messages: both streams, or why it did not start.
  std::string Output() const;

 private:
  std::string Filled(std::string text) const;

  // Constant after construction.
  const TempDir& dir_;
  const int port_;
  const bool terminate_at_end_;
  std::string config_;
  std::unique_ptr<Process> process_;
  std::string start_error_;
  bool ready_ = false;
};

}  // namespace skelvar::testing
