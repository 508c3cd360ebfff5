// The Server's life: set-up, serving, the once-only exit and the graceful stop.
#include "app/server.h"

#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "app/settings_schema.h"
#include "app/signal_watcher.h"
#include "common/file_io.h"
#include "common/signal_hub.h"
#include "exposition/gatherer.h"
#include "http/live_web_config.h"
#include "http/server.h"
#include "http/tls_context.h"
#include "http/web_config.h"
#include "logging/bytesize.h"
#include "logging/file_rotator.h"
#include "logging/logger.h"
#include "shell/flags.h"
#include "shell/skelvar_config.h"
#include "shell/yaml_decode.h"

namespace skelvar::app {

namespace {

// Used in place of a refused command-line scrape URI.
constexpr const char* kDefaultScrapeUri = "";

// Parses the process arguments; help, the hidden flags and parse errors end the process
// here with their output, as the command line's users expect.
void ParseCommandLine(shell::FlagTable& flags) {
  shell::ParseOutcome outcome = flags.Parse();
  if (!outcome.exit) return;
  std::fflush(nullptr);
  (void)WriteAll(1, outcome.out);
  (void)WriteAll(2, outcome.err);
  // Other threads (the signal hub) are running: leave without static destructors.
  ::_exit(outcome.status);
}

// Refuses an unusable command-line scrape URI (the default takes its place) and warns
// about insecure mode.
void CheckScrapeFlags(shell::FlagTable& flags) {
  if (skelvar::Error err = flags.RefuseInvalidScrapeUri(kDefaultScrapeUri)) {
    log::Warnf("Invalid scrape uri: {}", err);
    log::Warnf("Use default scrape uri: {}", kDefaultScrapeUri);
  }
  if (flags.values().insecure)
    log::Warnf("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace

Server::Server(std::string Name, std::string Version, shell::FlagTable& flags,
               std::shared_ptr<metrics::Registry> exporter_registry,
               std::shared_ptr<const shell::SettingsFile> collector_file)
    : Name_(std::move(Name)),
      Version_(std::move(Version)),
      flags_(flags),
      exporter_registry_(std::move(exporter_registry)),
      collector_file_(std::move(collector_file)),
      promReg_(std::make_shared<exposition::Gatherer>()),
      CommonConfig_(shell::kDefaultExporterSettings) {}

const shell::SettingsFile& Server::ConfigFile() {
  const std::string& path = flags_.values().config;
  if (config_file_ && config_file_->path() == path) return *config_file_;
  if (collector_file_ && collector_file_->path() == path) {
    config_file_ = collector_file_;
  } else {
    config_file_ = std::make_shared<const shell::SettingsFile>(shell::ReadSettingsFile(path));
  }
  return *config_file_;
}

Error Server::SetUp() {
  // 1. The command line, then the scrape flags it gave.
  ParseCommandLine(flags_);
  CheckScrapeFlags(flags_);
  // 2. The exporter settings; failures leave the defaults and never fail set-up.
  loadConfig();
  // 3. The service log in its configured form.
  if (skelvar::Error err = setupLog()) {
    log::Errorf("SetUp error: {}", err);
    return err;
  }
  // 4. The HTTP server.
  if (skelvar::Error err = setupHttpServer()) {
    log::Errorf("SetUp error: {}", err);
    return err;
  }
  // 5. The scrape settings, with the command line taking precedence.
  if (skelvar::Error err = Unpack(ConfigFile(), ExporterConfig_)) {
    log::Errorf("Failed to unpack config: {}", err);
    log::Infof("Use default config");
  }
  if (!flags_.values().scrape_uri.empty()) {
    log::Infof("Using command-line parameters to override configuration parameters");
    ExporterConfig_.ScrapeUri = flags_.values().scrape_uri;
  }
  ReportCollectorSettings();
  return {};
}

void Server::ReportCollectorSettings() {
  if (!collector_file_) return;
  const shell::SettingsFile& collector = *collector_file_;
  const char* origin = collector.path() == shell::kDefaultConfigPath
                           ? "the fixed path"
                           : "named by SKELVAR_COLLECTOR_CONFIG";
  // The same document the collector decoded at start-up, so the same outcome.
  Result<shell::SkelvarConfig> settings = shell::LoadSkelvarConfig(collector);
  if (!settings.ok()) {
    // One line, whatever the error's text holds (a YAML error lists one line per fault).
    std::string why = settings.error().text();
    std::replace(why.begin(), why.end(), '\n', ' ');
    log::Infof("No collector settings: {} ({}) did not load: {}; scrapes consume nothing",
               collector.path(), origin, why);
  } else if (!shell::NamesWork(*settings)) {
    log::Infof(
        "Collector settings loaded from: {} ({}); they name no url, executable, "
        "configuration or queue_name: scrapes consume nothing",
        collector.path(), origin);
  } else {
    log::Infof("Collector settings loaded from: {} ({})", collector.path(), origin);
  }
  const shell::SettingsFile& config = ConfigFile();
  if (shell::SameFile(config, collector)) return;
  std::vector<std::string> unused =
      shell::CollectorKeysNotInForce(config, settings.ok() ? &*settings : nullptr);
  if (unused.empty()) return;
  log::Warnf(
      "{} (--config) sets collector keys that are not in force: {}; the collector "
      "reads its keys from {} ({}) only: set them there, or start the exporter with "
      "SKELVAR_COLLECTOR_CONFIG={}",
      config.path(), fmt::join(unused, ", "), collector.path(), origin, config.path());
}

void Server::loadConfig() {
  const shell::SettingsFile& file = ConfigFile();
  if (file.error()) {
    log::Errorf("Failed to read config file: {}", file.error());
    log::Infof("Use default config");
    return;
  }
  if (skelvar::Error err = yaml::Decode(file.document(), ExporterSchema(CommonConfig_),
                                        yaml::EmptyInput::kNoError)) {
    log::Errorf("Failed to parse config file: {}", err);
    log::Infof("Use default config");
    return;
  }
  log::Infof("Loaded config file from: {}", file.path());
  log::Infof("CommonConfig file loaded");
}

Error Server::setupLog() {
  const shell::LogSettings& settings = CommonConfig_.Logging;
  Result<uint64_t> size = log::ParseByteSize(settings.MaxSize);
  if (!size.ok()) {
    log::Errorf("Parsing log size failed: {}", size.error());
    return size.error();
  }
  // Sizes past the signed range cannot be reached by a file anyway.
  int64_t max_size = *size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                         ? std::numeric_limits<int64_t>::max()
                         : static_cast<int64_t>(*size);
  auto rotator = log::FileRotator::NewFileRotator(settings.LogPath, max_size, settings.MaxAge);
  log::Init(rotator, settings.Level);
  return {};
}

Error Server::Run() {
  InFlight::Scope serving = in_flight_.Enter();
  if (!serving) return {};  // the stop is already over
  watcher_ = std::jthread([this](std::stop_token stop) {
    try {
      HandleSignals([this] { Exit(); }, stop);
    } catch (const std::exception& e) {
      // Without its watcher the service could not be stopped by a signal: stop it now.
      log::Errorf("signal watcher: unexpected exception: {}", e.what());
      Exit();
    }
  });
  reloader_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      try {
        HandleReloads([this] { ReloadWebConfig(); }, stop);
        return;
      } catch (const std::exception& e) {
        log::Errorf("reload watcher: unexpected exception: {}", e.what());
      }
    }
  });
  log::Infof("{} sucessfully setup. SetUp running.", Name_);
  log::Infof("Runing  {}", Name_);
  skelvar::Error err = server_->ListenAndServe();
  // Serving is over, and with it the watcher's job: a later SIGINT or SIGTERM changes
  // nothing, as after the first one. Joined here rather than by the destructor, which does
  // not run when a blocked request makes the process end without its teardown: no thread
  // that has ended is left unjoined then.
  SignalHub::Instance().SetUnhandled(SignalHub::Unhandled::kIgnore);
  watcher_.request_stop();
  watcher_.join();
  if (err && !err.Is(ErrorKind::kServerClosed)) {
    log::Errorf("ListenAndServe Error: {}\n", err);
    return err;
  }
  return {};
}

void Server::ReloadWebConfig() {
  // Reads files: on a hung mount it blocks, and the reload watcher cannot be joined.
  InFlight::Scope reload = in_flight_.Enter();
  if (!reload) return;
  // The reload logs what it took, or why not; a file that has become invalid closes the
  // server until it is mended, as a change found by a request does.
  if (web_config_) (void)web_config_->ReloadNow();
}

void Server::Exit() {
  std::call_once(callback_, [this] { ExitSignal_.Fire(); });
}

void Server::Stop() {
  log::Infof("Stopping Server");
  log::LogOutput("Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  skelvar::Error err = server_ ? server_->Shutdown(deadline) : skelvar::Error();
  if (!err) {
    log::Infof("Server gracefully stopped");
  } else if (err.Is(ErrorKind::kTimeout) || std::chrono::steady_clock::now() >= deadline) {
    log::Warnf("Server shutdown timed out");
  } else {
    log::Errorf("Server Shutdown Error: {}", err);
  }
}

size_t Server::Quiesce(std::chrono::steady_clock::time_point deadline) {
  return in_flight_.CloseWhenIdle(deadline);
}

void Server::SetRunError(skelvar::Error err) {
  MutexLock lock(&error_mu_);
  run_error_ = std::move(err);
}

skelvar::Error Server::RunError() {
  MutexLock lock(&error_mu_);
  return run_error_;
}

}  // namespace skelvar::app
