// A real Prometheus server for process-level tests: scrapes one target on loopback (job
// "skelvar", every second unless told otherwise), keeps its storage in a temp directory,
// and answers instant queries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace skelvar::testing {

// Percent-encodes everything but unreserved characters (for query strings).
std::string UrlEncode(const std::string& text);

struct PrometheusOptions {
  // More keys of the scrape job (scheme, tls_config, basic_auth), as YAML lines indented
  // for the job's mapping.
  std::string scrape_options;
  // Labels of the target, as a YAML flow mapping ("{queue: jobs}"); none when empty.
  std::string target_labels;
  int scrape_interval_seconds = 1;
  // Rule files, evaluated every scrape interval.
  std::vector<std::string> rule_files;
  // --web.console.templates and --web.console.libraries, when not empty.
  std::string console_templates;
  std::string console_libraries;
};

class PrometheusServer {
 public:
  static PrometheusOptions WithScrapeOptions(const std::string& scrape_options) {
    PrometheusOptions options;
    options.scrape_options = scrape_options;
    return options;
  }

  PrometheusServer(const TempDir& dir, int target_port, const std::string& scrape_options = "")
      : PrometheusServer(dir, target_port, WithScrapeOptions(scrape_options)) {}
  PrometheusServer(const TempDir& dir, int target_port, const PrometheusOptions& options);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // http://127.0.0.1:PORT followed by `path`.
  std::string Url(const std::string& path) const;
  // Why it did not start, or what it wrote on standard error.
  std::string Log() const;

  // The single value of an instant query; "" when the result is empty, "error" when the
  // query itself failed.
  std::string Query(const std::string& promql) const;
  // The raw answer of /api/v1/targets.
  std::string Targets() const;
  // Polls `promql` until it yields `want` (60 s at most); the last value seen otherwise.
  std::string WaitFor(const std::string& promql, const std::string& want) const;

 private:
  int port_;
  std::unique_ptr<Process> process_;
  std::string error_;
  bool ready_ = false;
};

}  // namespace skelvar::testing
