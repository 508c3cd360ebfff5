#include "app/startup.h"

#include <string>
#include <vector>

#include "common/fd_limit.h"
#include "logging/logger.h"
#include "metrics/registry.h"
#include "app/scrape_cycle.h"
#include "metrics/skelvar.h"
#include "shell/flags.h"

namespace skelvar::app {

void RunStartup(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  shell::SetProcessArgs(std::move(args));

  // Before any thread and any descriptor: as many connections and pipes as the hard limit
  // allows; executables get the limit back that the service was started with.
  if (Error err = RaiseOpenFileLimit()) {
    log::Warnf("failed to raise the limit on open files: {}", err);
  }

  // 1. The command-line parser's application object.
  shell::CreateApplication(argc > 0 && argv[0] != nullptr ? argv[0] : "skelvar_exporter");
  // 2. The scrape-settings flags.
  RegisterScrapeFlags(shell::App());
  // 3. The help flag's short letter, the `config` flag, the empty collector registry.
  RegisterConfigFlag(shell::App());
  metrics::CreateExporterRegistry();
  // 4. The consumer collector, from the settings file at the fixed path.
  register_metrics();
  // 5. The rate-limit flags.
  RegisterRateLimitFlags(shell::App());
}

}  // namespace skelvar::app
