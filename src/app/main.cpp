// The exporter's entry point: start-up steps, then one Server driven from set-up to stop.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/event.h"
#include "common/signal_hub.h"
#include "logging/logger.h"
#include "exposition/gatherer.h"
#include "app/scrape_cycle.h"
#include "metrics/skelvar.h"
#include "processing/child_guard.h"
#include "app/server.h"
#include "shell/settings.h"
#include "app/startup.h"

namespace skelvar::app {

namespace {

constexpr const char* kServiceName = "skelvar_exporter";
constexpr const char* kFallbackVersion = SKELVAR_VERSION;

// Builds the Server and drives its whole life; returns the serving error, if any.
Error Run(const std::string& name, std::string version) {
  log::InitDefaultLog();
  if (version.empty()) version = kFallbackVersion;
  auto registry = std::make_shared<exposition::Gatherer>();
  auto exit_signal = std::make_shared<OneShotEvent>();
  auto server = std::make_unique<Server>();
  server->Name = name;
  server->Version = version;
  server->CommonConfig = shell::kDefaultExporterSettings;
  server->promReg = registry;
  server->ExitSignal = exit_signal;
  log::Infof("{} version: {}\n", server->Name, server->Version);

  if (Error err = server->SetUp()) {
    log::Errorf("SetUp error: {}", err);
    return err;
  }
  std::thread run_task([&server] {
    try {
      if (Error err = server->Run()) {
        log::Errorf("Run error: {}", err);
        server->SetRunError(err);
      }
    } catch (const std::exception& e) {
      Error err = Error::New(fmt::format("serving HTTP: unexpected exception: {}", e.what()));
      log::Errorf("Run error: {}", err);
      server->SetRunError(err);
    }
    server->Exit();
  });

  server->ExitSignal->Wait();
  // The consume cycles stop starting executions now; the HTTP server stops next, so that
  // no scrape starts another cycle. A scrape still waiting on its broker after the grace
  // gives up when the cycles stop, and the stop waits for the running executions.
  BeginStopConsumeCycles();
  server->Stop();
  run_task.join();
  StopConsumeCycles();
  log::Infof("Exit exporter server completed");
  return server->RunError();
}

}  // namespace

}  // namespace skelvar::app

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked mask.
  skelvar::SignalHub::BlockSignals();
  // Forked while the process is still small and has no thread.
  if (skelvar::Error err = skelvar::processing::StartChildGuard()) {
    skelvar::log::Warnf("{}: the processes a worker starts may outlive a killed exporter", err);
  }
  skelvar::SignalHub::Instance();
  skelvar::app::RunStartup(argc, argv);

  skelvar::Error err = skelvar::app::Run(skelvar::app::kServiceName, SKELVAR_VERSION);
  if (err) std::fprintf(stderr, "%s\n", err.text().c_str());
  return err ? 1 : 0;
}
