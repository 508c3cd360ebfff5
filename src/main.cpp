// The exporter's entry point: start-up steps, then one Server driven from set-up to stop.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/event.h"
#include "common/signal_hub.h"
#include "logging/logger.h"
#include "metrics/gatherer.h"
#include "shell/server.h"
#include "shell/settings.h"
#include "shell/startup.h"

#ifndef SKELVAR_VERSION
#define SKELVAR_VERSION "1.0.0"
#endif

namespace skelvar {

namespace {

constexpr const char* kServiceName = "skelvar_exporter";
constexpr const char* kFallbackVersion = "1.0.0";

// Builds the Server and drives its whole life; returns the serving error, if any.
Error Run(const std::string& name, std::string version) {
  log::InitDefaultLog();
  if (version.empty()) version = kFallbackVersion;
  auto registry = std::make_shared<metrics::Gatherer>();
  auto exit_signal = std::make_shared<OneShotEvent>();
  // Lives until the process ends: the run task and connection threads may still use it.
  auto* server = new shell::Server();
  server->Name = name;
  server->Version = version;
  server->CommonConfig = exporter::kDefaultConfig;
  server->promReg = registry;
  server->ExitSignal = exit_signal;
  log::Infof("{} version: {}\n", server->Name, server->Version);

  if (Error err = server->SetUp()) {
    log::Errorf("SetUp error: {}", err);
    return err;
  }
  std::thread([server] {
    if (Error err = server->Run()) {
      log::Errorf("Run error: {}", err);
      server->SetRunError(err);
    }
    server->Exit();
  }).detach();

  server->ExitSignal->Wait();
  server->Stop();
  log::Infof("Exit exporter server completed");
  return server->RunError();
}

}  // namespace

}  // namespace skelvar

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked mask.
  skelvar::SignalHub::BlockSignals();
  skelvar::SignalHub::Instance();
  skelvar::shell::RunStartup(argc, argv);

  skelvar::Error err = skelvar::Run(skelvar::kServiceName, SKELVAR_VERSION);
  if (err) std::fprintf(stderr, "%s\n", err.text().c_str());
  std::fflush(nullptr);
  // The run task and connection threads may still be returning from the stopped server;
  // end the process without running static destructors under their feet.
  ::_exit(err ? 1 : 0);
}
