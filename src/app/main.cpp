// The exporter's entry point and its composition root: the start-up steps build the
// long-lived objects in their fixed order, then one Server is driven from set-up to stop.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/scrape_cycle.h"
#include "app/server.h"
#include "common/deadline.h"
#include "common/error.h"
#include "common/event.h"
#include "common/exporter_counters.h"
#include "common/fd_limit.h"
#include "common/signal_hub.h"
#include "common/std_descriptors.h"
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

// How long the requests that the end of the stop has just released (a scrape that gave up
// waiting on its broker) get to return before the ones still running count as blocked.
constexpr std::chrono::milliseconds kSettleGrace{500};

// The process's exit status for the serving error `err`, which goes to standard error.
int ExitStatus(const Error& err) {
  if (err) std::fprintf(stderr, "%s\n", err.text().c_str());
  return err ? 1 : 0;
}

// Serves until the exit signal, then stops the consume cycles and the server; returns the
// serving error, if any. Does not return when a request is still blocked in the kernel:
// the process then ends right after its last line (see below).
Error ServeUntilExit(Server& server, ConsumerCollector& consumer) {
  OneShotEvent run_ended;
  std::thread run_task([&server, &run_ended] {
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
    run_ended.Fire();
  });

  server.ExitSignal().Wait();
  // The consume cycles stop starting executions now; the HTTP server stops next, so that
  // no scrape starts another cycle. A scrape still waiting on its broker after the grace
  // gives up when the cycles stop, and the stop waits for the running executions.
  consumer.BeginStop();
  server.Stop();
  consumer.Stop();
  // Returning tears down the HTTP server, which joins its threads, and the run task. A
  // request blocked in the kernel (an open() of a FIFO that has no writer, a file on a hung
  // NFS mount) cannot be interrupted, and would hold the process after its last line for
  // ever: then it ends without the teardown. The executions were settled above either way.
  const size_t blocked = server.Quiesce(DeadlineAfter(kSettleGrace));
  // Quiesce counts Run, so an idle server has an ended run task; one that ended is joined
  // either way.
  if (blocked == 0 || run_ended.Fired()) run_task.join();
  if (blocked != 0) {
    log::Warnf("{} request(s) still blocked after the stop: exiting without waiting for them",
               blocked);
  }
  log::Infof("Exit exporter server completed");
  if (blocked != 0) {
    const int status = ExitStatus(server.RunError());
    log::FlushForExit();
    ::_exit(status);
  }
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
  flags.RegisterScrapeFlags();
  // 3. The help flag's short letter, the `config` flag, the empty collector registry.
  flags.RegisterConfigFlag();
  auto exporter_registry = std::make_shared<metrics::Registry>();
  // 4. The consumer collector, from the settings file at the fixed path, and what the
  // exporter counts about itself, which its cycles and processors update.
  if (version.empty()) version = kFallbackVersion;
  auto collector_file = std::make_shared<const shell::SettingsFile>(
      shell::ReadSettingsFile(shell::SkelvarConfigPath()));
  auto counters = std::make_shared<ExporterCounters>();
  ConsumerCollector consumer =
      register_metrics(*collector_file, *exporter_registry, counters, version);
  // 5. The rate-limit flags.
  flags.RegisterRateLimitFlags();

  log::InitDefaultLog();
  // A guard that dies is replaced at once, for as long as the service runs.
  processing::ChildGuardKeeper guard_keeper(counters);
  if (::getpid() == 1) {
    log::Warnf(
        "running as process 1 (a container without an init): the processes that "
        "workers leave behind when they exit are not reaped; start the container "
        "with an init (docker run --init, tini)");
  }
  auto server = std::make_unique<Server>(name, version, flags, exporter_registry, collector_file);
  log::Infof("{} version: {}\n", server->Name(), server->Version());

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

  skelvar::Error err = skelvar::app::Run(skelvar::app::kServiceName, SKELVAR_VERSION, argc, argv);
  return skelvar::app::ExitStatus(err);
}
