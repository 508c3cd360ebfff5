/*
 * Starts the built exporter for process-level tests and drives it. The constructor picks a free
 * port, writes the settings file (and, on request, a separate collector file) with placeholders
 * filled, joins wrapper, binary and flags into one command and spawns it with the extra
 * environment. It can also wait for /healthz before returning. Later calls go through the owned
 * Process for signals, waits and captured output, or over loopback HTTP to that port, and the
 * destructor stops a process still running.
 */
#include "support/exporter_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <utility>

#include "support/files.h"
#include "support/loopback.h"
#include "support/wait_until.h"

namespace skelvar::testing {

using namespace std::chrono_literals;

// Expands the SKELVAR_EXPORTER_PATH macro.
std::string ExporterPath() { return SKELVAR_EXPORTER_PATH; }

// port_ is initialised before the constructor body, because Filled reads it to replace "@PORT@".
ExporterProcess::ExporterProcess(const TempDir& dir, Options options)
    : dir_(dir), port_(FreePort()), terminate_at_end_(options.terminate_at_end) {
  config_ = dir.Write(options.settings_name, Filled(options.settings));
  ::chmod(config_.c_str(), 0644);
  std::string collector = config_;
  // kNoFile names a path in the directory that is never written.
  if (options.collector == kNoFile) {
    collector = dir / "no-collector-settings.yaml";
  } else if (options.collector != kSameFile) {
    collector = dir.Write("collector.yaml", Filled(options.collector));
    ::chmod(collector.c_str(), 0644);
  }
  std::map<std::string, std::string> env = std::move(options.env);
  env["SKELVAR_COLLECTOR_CONFIG"] = collector;
  std::vector<std::string> args = std::move(options.wrapper);
  args.push_back(ExporterPath());
  // --config FILE comes right after the binary, before any extra flags.
  if (options.config_flag) args.insert(args.end(), {"--config", config_});
  args.insert(args.end(), options.flags.begin(), options.flags.end());
  // The first word runs: the wrapper's program when a wrapper is given, else the exporter. With
  // wrapper {"setpriv", "--x"} the program is "setpriv" and the args become "--x", exporter,
  // flags.
  const std::string program = args.front();
  args.erase(args.begin());
  auto started = Process::Start(program, std::move(args), std::move(env),
                                options.cwd_in_dir ? dir.path() : "", options.closed_std);
  // On failure process_ stays null, so started() is false and Output() reports start_error_.
  if (!started.ok()) {
    start_error_ = started.error().text();
    return;
  }
  process_ = std::move(*started);
  if (options.wait_serving) ready_ = Serving();
}

ExporterProcess::~ExporterProcess() {
  // A process that never started or already ended needs no signal.
  if (!process_ || !process_->Running()) return;
  if (terminate_at_end_) {
    process_->Signal(SIGTERM);
    // Wait returns true once the child is reaped, so SIGKILL follows only when 15 s pass without
    // an exit.
    if (process_->Wait(15s)) return;
  }
  process_->Signal(SIGKILL);
  process_->Wait(10s);
}

// Replaces every occurrence of each mark: with port 40123, "port: @PORT@" becomes "port: 40123".
std::string ExporterProcess::Filled(std::string text) const {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"@PORT@", std::to_string(port_)},
        {"@DIR@", dir_.path()}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
      text.replace(at, mark.size(), value);
  }
  return text;
}

std::string ExporterProcess::Log() const { return ReadFile(LogPath()); }

bool ExporterProcess::Serving(std::chrono::milliseconds limit) {
  return process_ &&
         WaitUntil(limit,
                   [this] {
                     auto health = HttpGet(port_, "/healthz", 1s);
                     // A dead process also ends the wait early, and the trailing Running() then
                     // turns that into false.
                     return (health.ok() && health->status == 200) || !process_->Running();
                   }) &&
         process_->Running();
}

bool ExporterProcess::Shows(const std::string& text, std::chrono::milliseconds limit) {
  return process_ && WaitUntil(limit, [&] {
           return process_->Stdout().find(text) != std::string::npos ||
                  process_->Stderr().find(text) != std::string::npos;
         });
}

// A failed request comes back as status 0 with the error text as its body.
HttpAnswer ExporterProcess::Request(const std::string& target, std::chrono::milliseconds timeout,
                                    const std::string& headers) const {
  auto r = HttpGet(port_, target, timeout, headers);
  if (r.ok()) return *r;
  HttpAnswer failed;
  failed.body = r.error().text();
  return failed;
}

HttpAnswer ExporterProcess::Scrape(std::chrono::milliseconds timeout,
                                   const std::string& headers) const {
  return Request("/metrics", timeout, headers);
}

bool ExporterProcess::Signal(int signal) { return process_ && process_->Signal(signal); }

// -2 when the exporter never started, otherwise whatever Wait returns.
int ExporterProcess::Stop(std::chrono::milliseconds limit) {
  if (!process_) return -2;
  if (process_->Running()) process_->Signal(SIGTERM);
  return Wait(limit);
}

int ExporterProcess::Wait(std::chrono::milliseconds limit) {
  // -2 covers both no process and a process still running after limit.
  if (!process_ || !process_->Wait(limit)) return -2;
  return process_->ExitCode();
}

std::string ExporterProcess::Output() const {
  if (!process_) return "the exporter did not start: " + start_error_ + "\n";
  return "--- stdout\n" + process_->Stdout() + "--- stderr\n" + process_->Stderr();
}

}  // namespace skelvar::testing
