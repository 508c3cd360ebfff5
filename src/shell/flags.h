// The command line: a small flag parser that behaves (and words its messages) like the
// kingpin parser the exporter's users know, the process-wide flag table, and read-only
// access to the parsed values for the other modules.
//
// Flags are registered by the start-up sequence (shell/startup.h), parsed once at the
// start of Server::SetUp, and read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace skelvar::shell {

// ---- Parsed values (valid after Server::SetUp has parsed the command line) ----
namespace flags {
const std::string& scrape_uri();  // `scrape_uri` / -s; empty when not given or refused
bool insecure();                  // `insecure`
const std::string& config();      // `config` / -c
std::chrono::nanoseconds rate_limit_interval();  // `rate_limit_interval`, default 1s
int64_t rate_limit_size();                       // `rate_limit_size`, default 100
bool use_ratelimit();                            // `use_ratelimit`
}  // namespace flags

// The storage behind the accessors above; written only by registration, parsing and the
// scrape-settings check in SetUp.
struct FlagValues {
  std::string scrape_uri;
  bool insecure = false;
  std::string config;
  std::chrono::nanoseconds rate_limit_interval{0};
  int64_t rate_limit_size = 0;
  bool use_ratelimit = false;
};
FlagValues& MutableFlagValues();

// ---- The parser ----

// What parsing decided. When `exit` is set the caller writes `out` to standard output and
// `err` to standard error and ends the process with `status`; otherwise parsing succeeded
// and the targets hold their values.
struct ParseOutcome {
  bool exit = false;
  int status = 0;
  std::string out;
  std::string err;
};

class Application {
 public:
  // `name` is what usage and error lines show (the program's base name). The help flag and
  // the hidden flags (help-long, help-man, completion-*) are registered here.
  explicit Application(std::string name);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const std::string& Name() const;

  // Gives the help flag a short letter.
  void HelpShort(char letter);

  // Registration, in the order the help output lists the flags. `letter` 0 = none.
  void String(std::string name, std::string help, char letter, std::string default_value,
              std::string* target);
  void Switch(std::string name, std::string help, char letter, bool* target);
  void Duration(std::string name, std::string help, std::string default_value,
                std::chrono::nanoseconds* target);
  void Int64(std::string name, std::string help, std::string default_value, int64_t* target);

  // Parses the arguments after the program name. Flags not given take their defaults.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // The outputs of -h, --help-long, --help-man, --completion-script-bash/zsh, and the
  // candidates --completion-bash prints for the words after it.
  std::string Usage() const;
  std::string LongHelp() const;
  std::string ManPage() const;
  std::string BashCompletionScript() const;
  std::string ZshCompletionScript() const;
  std::string Completions(const std::vector<std::string>& words) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide application object (start-up step 1 creates it).
void CreateApplication(std::string program_path);
Application& App();

// The process arguments after the program name, saved by the start-up sequence.
void SetProcessArgs(std::vector<std::string> args);
const std::vector<std::string>& ProcessArgs();

// Start-up registrations.
void RegisterScrapeFlags(Application& app);     // step 2: scrape_uri/-s, insecure
void RegisterConfigFlag(Application& app);      // step 3: -h short letter, config/-c
void RegisterRateLimitFlags(Application& app);  // step 5: rate_limit_interval/_size, use_ratelimit

// The default of `config`.
inline constexpr const char* kDefaultConfigPath = "/etc/vexa-exporter/skelvar-exporter.yaml";

}  // namespace skelvar::shell
