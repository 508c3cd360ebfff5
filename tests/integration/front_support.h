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

#include "support/exporter_process.h"
#include "support/files.h"
#include "support/http_get.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace skelvar::front_testing {

using namespace std::chrono_literals;
using skelvar::testing::FreePort;
using skelvar::testing::Process;
using skelvar::testing::ReadFile;
using skelvar::testing::TempDir;
using skelvar::testing::WaitUntil;

// Status 0 when nothing answered.
inline skelvar::testing::HttpAnswer Get(int port, const std::string& target) {
  auto answer = skelvar::testing::HttpGet(port, target);
  return answer.ok() ? *answer : skelvar::testing::HttpAnswer{};
}

// Extra flags go after --config, extra settings at the end of its YAML file. ready() is
// false when /healthz did not answer within 20 s (over plain HTTP).
class Exporter : public skelvar::testing::ExporterProcess {
 public:
  explicit Exporter(const TempDir& dir, std::vector<std::string> flags = {},
                    const std::string& settings = "", bool plain_http = true)
      : ExporterProcess(dir, Settings(dir, std::move(flags), settings, plain_http)) {}
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  static Options Settings(const TempDir& dir, std::vector<std::string> flags,
                          const std::string& settings, bool plain_http) {
    Options o;
    o.settings =
        "address: 127.0.0.1\nport: @PORT@\nlog:\n  level: debug\n  log_path: " + dir.path() +
        "/exporter.log\n" + settings;
    o.settings_name = "exporter.yaml";
    o.collector = kNoFile;
    o.flags = std::move(flags);
    o.cwd_in_dir = false;
    o.wait_serving = plain_http;
    o.terminate_at_end = false;
    return o;
  }
};

}  // namespace skelvar::front_testing
