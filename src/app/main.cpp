// The exporter's entry point and its composition root: the start-up steps build the
// long-lived objects in their fixed order, then one Server is driven from set-up to stop.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/scrape_cycle.h"
#include "app/server.h"
#include "common/error.h"
#include "common/event.h"
#include "common/exporter_counters.h"
#include "common/fd_limit.h"
#include "common/signal_hub.h"
#include "common/std_descriptors.h"
#include "exposition/gatherer.h"
#include "logging/logger.h"
#include "metrics/registry.h"
#include "processing/child_guard.h"
#include "shell/flags.h"
#include "shell/settings.h"
#include "shell/skelvar_config.h"

namespace skelvar::app {

namespace {

constexpr const char* kServiceName = "skelvar_exporter";
constexpr const char* kFallbackVersion = SKELVAR_VERSION;

// Serves until the exit signal, then stops the consume cycles and the server; returns the
// serving error, if any.
Error ServeUntilExit(Server& server, ConsumerCollector& consumer) {
  std::thread run_task([&server] {
    try {
      if (Error err = server.Run()) {
        log::Errorf("Run error: {}", err);
        server.SetRunError(err);
      }
    } catch (const std::exception& e) {
      Error err = Error::New(fmt::format("serving HTTP: unexpected exception: {}", e.what()));
      log::Errorf("Run error: {}", err);
      server.SetRunError(err);
    }
    server.Exit();
  });

  server.ExitSignal->Wait();
  // The consume cycles stop starting executions now; the HTTP server stops next, so that
  // no scrape starts another cycle. A scrape still waiting on its broker after the grace
  // gives up when the cycles stop, and the stop waits for the running executions.
  consumer.BeginStop();
  server.Stop();
  run_task.join();
  consumer.Stop();
  log::Infof("Exit exporter server completed");
  return server.RunError();
}

// Builds every long-lived object of the process in the fixed start-up order, then the
// Server, and drives its whole life; returns the serving error, if any.
Error Run(const std::string& name, std::string version, int argc, char** argv) {
  // Before any thread and any descriptor: as many connections and pipes as the hard limit
  // allows; executables get the limit back that the service was started with.
  if (Error err = RaiseOpenFileLimit()) {
    log::Warnf("failed to raise the limit on open files: {}", err);
  }
  // 1. The command-line parser's application object, with the arguments it will parse.
  shell::FlagTable flags(shell::ProgramName(argc > 0 && argv[0] != nullptr ? argv[0] : name),
                         std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  // 2. The scrape-settings flags.
  shell::RegisterScrapeFlags(flags);
  // 3. The help flag's short letter, the `config` flag, the empty collector registry.
  shell::RegisterConfigFlag(flags);
  auto exporterRegistry = std::make_shared<metrics::Registry>();
  // 4. The consumer collector, from the settings file at the fixed path, and what the
  // exporter counts about itself, which its cycles and processors update.
  if (version.empty()) version = kFallbackVersion;
  auto collectorFile = std::make_shared<const shell::SettingsFile>(
      shell::ReadSettingsFile(shell::SkelvarConfigPath()));
  auto counters = std::make_shared<ExporterCounters>();
  ConsumerCollector consumer =
      register_metrics(*collectorFile, *exporterRegistry, counters, version);
  // 5. The rate-limit flags.
  shell::RegisterRateLimitFlags(flags);

  log::InitDefaultLog();
  auto server = std::make_unique<Server>(flags, exporterRegistry, collectorFile);
  server->Name = name;
  server->Version = version;
  server->CommonConfig = shell::kDefaultExporterSettings;
  server->promReg = std::make_shared<exposition::Gatherer>();
  server->ExitSignal = std::make_shared<OneShotEvent>();
  log::Infof("{} version: {}\n", server->Name, server->Version);

  if (Error err = server->SetUp()) {
    log::Errorf("SetUp error: {}", err);
    return err;
  }
  return ServeUntilExit(*server, consumer);
}

}  // namespace

}  // namespace skelvar::app

int main(int argc, char** argv) {
  // Before anything opens a descriptor: with 0, 1 or 2 closed at start, the guard's pipe or
  // the log file would take its number.
  skelvar::Error std_err = skelvar::OpenStandardDescriptors();
  if (std_err) skelvar::log::Warnf("standard descriptors left closed: {}", std_err);
  // Before any thread exists, so that every thread inherits the blocked mask.
  skelvar::SignalHub::BlockSignals();
  // Forked while the process is still small and has no thread.
  if (skelvar::Error err = skelvar::processing::StartChildGuard()) {
    skelvar::log::Warnf("{}: the processes a worker starts may outlive a killed exporter", err);
  }
  skelvar::SignalHub::Instance();

  skelvar::Error err =
      skelvar::app::Run(skelvar::app::kServiceName, SKELVAR_VERSION, argc, argv);
  if (err) std::fprintf(stderr, "%s\n", err.text().c_str());
  return err ? 1 : 0;
}
