#include "support/prometheus.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <regex>
#include <thread>

#include "support/http_get.h"
#include "support/loopback.h"
#include "support/wait_until.h"

namespace skelvar::testing {

using namespace std::chrono_literals;

std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

PrometheusServer::PrometheusServer(const TempDir& dir, int target_port,
                                   const PrometheusOptions& options)
    : port_(FreePort()) {
  std::string interval = std::to_string(options.scrape_interval_seconds) + "s";
  std::string yaml = "global:\n  scrape_interval: " + interval + "\n  scrape_timeout: " + interval +
                     "\n  evaluation_interval: " + interval + "\n";
  if (!options.rule_files.empty()) {
    yaml += "rule_files:\n";
    for (const std::string& file : options.rule_files) yaml += "  - " + file + "\n";
  }
  yaml += "scrape_configs:\n  - job_name: skelvar\n" + options.scrape_options +
          "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(target_port) +
          "']\n";
  if (!options.target_labels.empty()) yaml += "        labels: " + options.target_labels + "\n";
  std::string config = dir.Write("prometheus.yml", yaml);
  std::vector<std::string> args{"--config.file=" + config,
                                "--storage.tsdb.path=" + dir.path() + "/tsdb",
                                "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
  if (!options.console_templates.empty()) {
    args.push_back("--web.console.templates=" + options.console_templates);
  }
  if (!options.console_libraries.empty()) {
    args.push_back("--web.console.libraries=" + options.console_libraries);
  }
  auto started = Process::Start("/usr/bin/prometheus", args);
  if (!started.ok()) {
    error_ = started.error().text();
    return;
  }
  process_ = std::move(*started);
  ready_ = WaitUntil(60s, [&] {
    auto r = HttpGet(port_, "/-/ready", 1s);
    return r.ok() && r->status == 200;
  });
}

PrometheusServer::~PrometheusServer() {
  if (process_ && process_->Running()) {
    process_->Signal(SIGTERM);
    if (!process_->Wait(20s)) process_->Signal(SIGKILL);
    process_->Wait(5s);
  }
}

std::string PrometheusServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string PrometheusServer::Log() const { return error_ + (process_ ? process_->Stderr() : ""); }

std::string PrometheusServer::Query(const std::string& promql) const {
  auto r = HttpGet(port_, "/api/v1/query?query=" + UrlEncode(promql));
  if (!r.ok() || r->status != 200) return "error";
  std::smatch m;
  static const std::regex kValue(R"re("value":\[[0-9.e+]+,"([^"]*)"\])re");
  if (!std::regex_search(r->body, m, kValue)) return "";
  return m[1];
}

std::string PrometheusServer::Targets() const {
  auto r = HttpGet(port_, "/api/v1/targets");
  return r.ok() ? r->body : "";
}

std::string PrometheusServer::WaitFor(const std::string& promql, const std::string& want) const {
  std::string last;
  WaitUntil(60s, [&] { return (last = Query(promql)) == want; });
  return last;
}

}  // namespace skelvar::testing
