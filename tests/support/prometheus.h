// A real Prometheus server for process-level tests: scrapes one target on loopback every
// second, keeps its storage in a temp directory, and answers instant queries.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace skelvar::testing {

// Percent-encodes everything but unreserved characters (for query strings).
std::string UrlEncode(const std::string& text);

class PrometheusServer {
 public:
  // `scrape_options`: more keys of the scrape job (scheme, tls_config, basic_auth), as YAML
  // lines indented for the job's mapping.
  PrometheusServer(const TempDir& dir, int target_port, const std::string& scrape_options = "");
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  bool ready() const { return ready_; }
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
