// The exporter's settings records: the log settings, the exporter settings (the
// `CommonConfig` of the Server) with their built-in defaults, and the scrape settings; and
// the settings file as read once at start-up, from which each reader decodes its keys.
// The decoders name the records by the Go types they mirror ("logger.Config",
// "exporter.Config", "config.Settings"), since those names appear in the decoding errors
// users see.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "shell/yaml_decode.h"

namespace skelvar::shell {

// The settings file's fixed path: the collector always reads it, and it is the default of
// the `config` flag.
inline constexpr const char* kDefaultConfigPath = "/etc/vexa-exporter/skelvar-exporter.yaml";

// The fields keep the spelling of the keys they are read from.
// NOLINTBEGIN(readability-identifier-naming)
// The `log` section of the exporter settings.
struct LogSettings {
  std::string Level;
  std::string LogPath;
  std::string MaxSize;
  std::chrono::nanoseconds MaxAge{0};
};

struct ExporterSettings {
  LogSettings Logging;
  std::string Address;
  int64_t Port = 0;
  std::string MetricsPath;
  // A request must arrive within ReadTimeout; a kept-alive connection closes after
  // IdleTimeout without one. Zero or less: no limit.
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  // An answer must be sent within WriteTimeout from its first byte, or its connection
  // closes. Zero or less: no limit.
  std::chrono::nanoseconds WriteTimeout{0};
  // TLS, basic auth and extra headers (the exporters' web configuration file); empty: none.
  std::string WebConfigFile;
};

// The built-in defaults; the entry point copies them into every new Server.
// clang-format off
inline const ExporterSettings kDefaultExporterSettings{
    LogSettings{"debug", "/var/log/exporter.log", "10MB", std::chrono::hours(168)},
    "127.0.0.1", 8080, "/metrics", std::chrono::seconds(60), std::chrono::minutes(3),
    std::chrono::minutes(3), ""};
// clang-format on

// The scrape settings: the broker URI a scrape uses, from the settings file or the
// command line.
struct ScrapeSettings {
  std::string ScrapeUri;
  bool Insecure = false;
};
// NOLINTEND(readability-identifier-naming)

// One settings file, read once at start-up and only read afterwards (any thread). Its
// readers fail differently (the scrape settings tell a file that cannot be looked up from
// one that cannot be opened), so it keeps how far the read got.
class SettingsFile {
 public:
  // Test-only: a file found at `path` that held `text`, parsed as a read parses it; no disk
  // is touched. An `open_error` marks it as not opened, while the text still stands parsed,
  // so that a reader which overlooks the failure shows.
  static SettingsFile TEST_FromText(std::string path, std::string_view text,
                                    Error open_error = Error());

  const std::string& path() const { return path_; }
  bool found() const { return found_; }                    // the path could be looked up
  const Error& open_error() const { return open_error_; }  // "open PATH: <errno text>"
  const Error& read_error() const { return read_error_; }  // "read PATH: <errno text>"
  // The file's YAML, parsed once for every record read from it (empty after an error).
  const yaml::Document& document() const { return document_; }
  // The failure as a whole-file read (Go's os.ReadFile) reports it, or none.
  const Error& error() const { return open_error_ ? open_error_ : read_error_; }

 private:
  friend SettingsFile ReadSettingsFile(const std::string& path);
  friend bool SameFile(const SettingsFile& a, const SettingsFile& b);
  explicit SettingsFile(std::string path) : path_(std::move(path)) {}

  std::string path_;
  bool found_ = false;
  // Which file the path named when it was found: two paths may name one file.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Error open_error_;
  Error read_error_;
  yaml::Document document_;
};

// Looks `path` up, opens it and reads it whole, recording where it stopped.
SettingsFile ReadSettingsFile(const std::string& path);

// True when `a` and `b` were read from one file: the same path, or two paths found to
// name the same file.
bool SameFile(const SettingsFile& a, const SettingsFile& b);

}  // namespace skelvar::shell
