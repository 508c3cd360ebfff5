// The front's process-level tests: the built exporter on a free loopback port with no
// collector settings (so no broker is needed), over the shared process fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace skelvar::front_testing {

using namespace std::chrono_literals;
using skelvar::testing::FreePort;
using skelvar::testing::Process;
using skelvar::testing::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Status 0 when nothing answered.
inline skelvar::testing::HttpAnswer Get(int port, const std::string& target) {
  auto answer = skelvar::testing::HttpGet(port, target);
  return answer.ok() ? *answer : skelvar::testing::HttpAnswer{};
}

// Polls `ready` every 100 ms until it holds or `timeout` passes.
inline bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

// Extra flags go after --config, extra settings at the end of its YAML file. ready() is
// false when /healthz did not answer within 20 s (over plain HTTP).
class Exporter {
 public:
  explicit Exporter(const TempDir& dir, std::vector<std::string> flags = {},
                    const std::string& settings = "", bool plain_http = true)
      : port_(FreePort()) {
    std::string config = dir.Write(
        "exporter.yaml", "address: 127.0.0.1\nport: " + std::to_string(port_) +
                             "\nlog:\n  level: debug\n  log_path: " + dir.path() +
                             "/exporter.log\n" + settings);
    std::vector<std::string> args{"--config", config};
    args.insert(args.end(), flags.begin(), flags.end());
    auto started = Process::Start(skelvar::testing::ExporterPath(), args,
                                  {{"SKELVAR_COLLECTOR_CONFIG", dir.path() + "/none.yaml"}});
    if (!started.ok()) {
      error_ = started.error().text();
      return;
    }
    process_ = std::move(*started);
    if (plain_http) ready_ = WaitUntil(20s, [&] { return Get(port_, "/healthz").status == 200; });
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Waits up to `timeout` for the process to end; its exit code, or -2 while it runs.
  int ExitCode(std::chrono::milliseconds timeout) {
    if (!process_ || !process_->Wait(timeout)) return -2;
    return process_->ExitCode();
  }
  // For failure messages.
  std::string Output() const {
    if (!process_) return error_;
    return "stdout:\n" + process_->Stdout() + "\nstderr:\n" + process_->Stderr();
  }

 private:
  int port_;
  std::unique_ptr<Process> process_;
  std::string error_;
  bool ready_ = false;
};

}  // namespace skelvar::front_testing
