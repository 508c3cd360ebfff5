// SkelvarConfig: the collector settings, read once at start-up from the YAML file at the
// fixed path and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "shell/settings.h"
#include "shell/yaml_decode.h"

namespace skelvar::shell {

inline constexpr std::chrono::nanoseconds kDefaultStopTimeout = std::chrono::seconds(30);
inline constexpr int64_t kDefaultMaxCycles = 32;

// The fields keep the spelling of the keys they are read from.
// NOLINTBEGIN(readability-identifier-naming)
struct SkelvarConfig {
  // `url`: broker URL, or blank-separated URLs of one cluster's nodes, that replaces the
  // consumer file's `AmqpUrl`.
  std::string Url;
  std::string Executable;         // `executable`: command run for each message
  std::string Configuration;      // `configuration`: consumer configuration file path
  bool Pipe = false;              // `pipe`: message on standard input instead of an argument
  bool Strict_exit_code = false;  // `strict_exit_code`
  bool No_declare = false;        // `no_declare`
  bool No_datetime = false;       // `no_datetime`
  std::string Queue_name;         // `queue_name`
  bool Include_metadata = false;  // `include_metadata`
  // `stop_timeout`: how long a stop waits for running executions before their children
  // are terminated and their messages returned to the queue. 0 (or less): no wait.
  std::chrono::nanoseconds Stop_timeout = kDefaultStopTimeout;
  // `max_cycles`: consume cycles running at once; a scrape that finds them all busy
  // starts none. Below 1: the default.
  int64_t Max_cycles = kDefaultMaxCycles;
  // `execution_timeout` (a Go duration): a run past it is stopped and counts as ended by a
  // signal; 0 = no limit.
  std::chrono::nanoseconds Execution_timeout{0};
  // `exporter_metrics`: the metrics path also shows the exporter's own metrics.
  bool Exporter_metrics = false;
};
// NOLINTEND(readability-identifier-naming)

// The path actually read: the environment variable SKELVAR_COLLECTOR_CONFIG when it is set
// and non-empty (tests, unprivileged users), otherwise the fixed path kDefaultConfigPath.
std::string SkelvarConfigPath();

// The keys of the collector settings and the field each one fills in `config`; the
// example settings file is checked against this table.
yaml::Schema SkelvarConfigSchema(SkelvarConfig& config);

// True when `config` names something for a scrape to consume: a broker URL (blanks only
// count as none), an executable, a consumer configuration file or a queue. Without any of
// them every scrape reports the metrics and consumes nothing.
bool NamesWork(const SkelvarConfig& config);

// The collector keys that `file` sets to another value than the one in force, `in_force`
// (the built-in defaults when there are no settings), in the file's order. For a settings
// file that is not the one the collector read: its collector keys change nothing.
std::vector<std::string> CollectorKeysNotInForce(const SettingsFile& file,
                                                 const SkelvarConfig* in_force);

// Decodes the file as YAML into an empty SkelvarConfig (unknown keys are ignored). A read
// error ("open PATH: no such file or directory") or a decoding error is returned as it is,
// and then there are no settings at all.
Result<SkelvarConfig> LoadSkelvarConfig(const SettingsFile& file);
// The same for the file at `path`, read now.
Result<SkelvarConfig> LoadSkelvarConfig(const std::string& path);

}  // namespace skelvar::shell
