// The command line: a small flag parser that behaves (and words its messages) like the
// kingpin parser the exporter's users know, and the exporter's flag table with the values
// its flags fill.
//
// The composition root registers the flags in start-up order; Server::SetUp parses them
// once, and they are read-only afterwards but for a refused scrape URI.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace skelvar::shell {

// What the exporter's flags hold once parsed. Written only by parsing and by the
// scrape-URI check in SetUp (FlagTable::RefuseInvalidScrapeUri).
struct FlagValues {
  std::string scrape_uri;  // `scrape_uri` / -s; empty when not given or refused
  bool insecure = false;   // `insecure`
  std::string config;      // `config` / -c
  std::chrono::nanoseconds rate_limit_interval{0};  // `rate_limit_interval`, default 1s
  int64_t rate_limit_size = 0;                      // `rate_limit_size`, default 100
  bool use_ratelimit = false;                       // `use_ratelimit`
};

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

// The base name of the program's path, the name usage and error lines show.
std::string ProgramName(std::string_view program_path);

// The exporter's flag table: the parser, the values its flags fill, and the arguments
// after the program name that it parses. The composition root registers the flags in the
// start-up steps below, Server::SetUp parses once and may refuse the scrape URI; after that
// the values only change in tests. Not thread-safe: the start-up thread owns it.
class FlagTable {
 public:
  FlagTable(std::string program_name, std::vector<std::string> arguments)
      : app_(std::move(program_name)), args_(std::move(arguments)) {}
  FlagTable(const FlagTable&) = delete;
  FlagTable& operator=(const FlagTable&) = delete;

  // Start-up registrations.
  void RegisterScrapeFlags();     // step 2: scrape_uri/-s, insecure
  void RegisterConfigFlag();      // step 3: -h short letter, config/-c
  void RegisterRateLimitFlags();  // step 5: rate_limit_interval/_size, use_ratelimit

  // Parses the arguments the table was built with; flags not given take their defaults.
  ParseOutcome Parse() { return app_.Parse(args_); }

  // Puts `replacement` in place of a given scrape URI that ValidateURI refuses, and returns
  // why it was refused; an empty or valid URI stays and gives no error.
  skelvar::Error RefuseInvalidScrapeUri(std::string replacement);

  const FlagValues& values() const { return values_; }
  // The parser, for the outputs of its help and completion flags.
  const Application& app() const { return app_; }

  // Tests set values directly instead of going through the command line.
  FlagValues& TEST_values() { return values_; }

 private:
  Application app_;
  FlagValues values_;  // the registered flags' targets: written by Parse
  const std::vector<std::string> args_;
};

}  // namespace skelvar::shell
