/*
 * Exercises the exporter's command-line flags. ProcessTable builds a FlagTable for a program name
 * and arguments and registers its flag groups. ParseArgs runs Parse and copies the values out
 * before the table is destroyed. The tests cover defaults, accepted spellings, exact error text
 * with status 1, output streams for help and hidden flags, bash completion, replacing a refused
 * scrape URI, and a program name taken from a path.
 */
#include "shell/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/settings.h"

namespace skelvar::shell {
namespace {

using std::chrono::seconds;

// The process flag table, registered the way the start-up sequence does it.
std::unique_ptr<FlagTable> ProcessTable(std::vector<std::string> args = {}) {
  // This name, not anything in args, prefixes every error line and the usage header.
  auto table = std::make_unique<FlagTable>("skelvar_exporter", std::move(args));
  // These calls set the order flags appear in usage and in completions, after help: scrape_uri,
  // insecure, config, then the rate-limit flags.
  table->RegisterScrapeFlags();
  table->RegisterConfigFlag();
  table->RegisterRateLimitFlags();
  return table;
}

// What parsing decided, with the values the flags were given.
struct Parsed : ParseOutcome {
  // The result holds its own copy, so the values stay readable after ParseArgs drops the table.
  FlagValues values;
};

Parsed ParseArgs(std::vector<std::string> args) {
  auto table = ProcessTable(std::move(args));
  // Parse runs inside the initializer, before values() is read below, so the copy reflects the
  // arguments.
  Parsed parsed{table->Parse(), {}};
  parsed.values = table->values();
  return parsed;
}

// With no arguments nothing exits and each flag keeps its default: an empty URI, insecure off, the
// fixed config path, a one-second interval, size 100 and rate limiting off.
TEST(Flags, DefaultsWhenNothingIsGiven) {
  Parsed o = ParseArgs({});
  const FlagValues& v = o.values;
  EXPECT_FALSE(o.exit);
  EXPECT_EQ(v.scrape_uri, "");
  EXPECT_FALSE(v.insecure);
  EXPECT_EQ(v.config, "/etc/vexa-exporter/skelvar-exporter.yaml");
  EXPECT_EQ(v.rate_limit_interval, seconds(1));
  EXPECT_EQ(v.rate_limit_size, 100);
  EXPECT_FALSE(v.use_ratelimit);
}

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string scrape_uri, config;
    bool insecure, use_ratelimit;
    seconds interval;
    int64_t size;
  } cases[] = {
      {{"-s", "http://a"}, "http://a", kDefaultConfigPath, false, false, seconds(1), 100},
      {{"-shttp://a"}, "http://a", kDefaultConfigPath, false, false, seconds(1), 100},
      {{"--scrape_uri=http://a"}, "http://a", kDefaultConfigPath, false, false, seconds(1), 100},
      {{"--scrape_uri", "http://a"}, "http://a", kDefaultConfigPath, false, false, seconds(1), 100},
      {{"--scrape_uri="}, "", kDefaultConfigPath, false, false, seconds(1), 100},
      {{"-c", "/x.yaml"}, "", "/x.yaml", false, false, seconds(1), 100},
      {{"--config=/x.yaml", "--insecure"}, "", "/x.yaml", true, false, seconds(1), 100},
      {{"--use_ratelimit", "--rate_limit_interval", "1m30s", "--rate_limit_size=7"},
       "",
       kDefaultConfigPath,
       false,
       true,
       seconds(90),
       7},
      {{"--no-use_ratelimit"}, "", kDefaultConfigPath, false, false, seconds(1), 100},
      {{"--rate_limit_size=0x10"}, "", kDefaultConfigPath, false, false, seconds(1), 16},
      {{
           "-c/y",
           "--",
       },
       "",
       "/y",
       false,
       false,
       seconds(1),
       100},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    Parsed o = ParseArgs(c.args);
    const FlagValues& v = o.values;
    EXPECT_FALSE(o.exit) << joined << o.err;
    EXPECT_EQ(v.scrape_uri, c.scrape_uri) << joined;
    EXPECT_EQ(v.config, c.config) << joined;
    EXPECT_EQ(v.insecure, c.insecure) << joined;
    EXPECT_EQ(v.use_ratelimit, c.use_ratelimit) << joined;
    EXPECT_EQ(v.rate_limit_interval, c.interval) << joined;
    EXPECT_EQ(v.rate_limit_size, c.size) << joined;
  }
}

// Each refusal exits with status 1, leaves standard output empty and writes one "<name>: error:
// <message>, try --help" line to standard error. Bundled short flags are checked one by one, so
// -hx reports -x. A following word that starts with - is never taken as a value. The --no- prefix
// works only on boolean flags, and a boolean takes no =value. Words after -- are positionals. A
// flag may appear only once, so --insecure followed by --no-insecure is refused.
TEST(Flags, ErrorsEndWithStatusOneAndTheParserMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"--bogus=1"}, "unknown long flag '--bogus'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"-s"}, "expected argument for flag '-s'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-s", "--insecure"}, "expected argument for flag '-s'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--no-bogus"}, "unknown long flag '--no-bogus'"},
      {{"positional"}, "unexpected positional"},
      {{"--insecure=false"}, "unexpected false"},
      {{"--", "-s"}, "unexpected -s"},
      {{"--rate_limit_interval=abc"}, "time: invalid duration \"abc\""},
      {{"--rate_limit_interval", "5"}, "time: missing unit in duration \"5\""},
      {{"--rate_limit_size=ten"}, "strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {{"--rate_limit_size=99999999999999999999"},
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {{"-c", "a", "--config=b"}, "flag 'config' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"-s", "-"}, "expected argument for flag '-s'"},
  };
  for (const Case& c : cases) {
    ParseOutcome o = ParseArgs(c.args);
    EXPECT_TRUE(o.exit) << c.message;
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "skelvar_exporter: error: " + c.message + ", try --help\n");
  }
}

// Help exits with status 0 and prints usage to standard error. The last case shows that a
// malformed value before -h still ends in help, not in the value's error.
TEST(Flags, HelpPrintsUsageOnStandardErrorWithStatusZero) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                        {"--help"},
                                        {"-s", "x", "--help"},
                                        {"--rate_limit_size=bad", "-h"}}) {
    ParseOutcome o = ParseArgs(args);
    ASSERT_TRUE(o.exit);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, ProcessTable()->app().Usage());
  }
  // An unknown flag is reported even next to -h: the parse fails first.
  EXPECT_EQ(ParseArgs({"-h", "--bogus"}).status, 1);
}

TEST(Flags, UsageListsVisibleFlagsInRegistrationOrder) {
  std::string usage = ProcessTable()->app().Usage();
  EXPECT_EQ(usage.rfind("usage: skelvar_exporter [<flags>]\n\nFlags:\n", 0), 0u) << usage;
  std::vector<std::string> in_order = {
      "-h, --help",
      "Show context-sensitive help (also try",
      "-s, --scrape_uri=SCRAPE_URI",
      "Scrape URI",
      "    --insecure",
      "Ignore server certificate if using https,",
      "-c, --config=\"/etc/vexa-exporter/skelvar-exporter.yaml\"",
      "Configuration file",
      "    --rate_limit_interval=1s",
      "rate limit interval",
      "    --rate_limit_size=100",
      "rate limit size",
      "    --use_ratelimit",
      "use rate limit",
  };
  // Each search starts past the previous match, so the fragments must occur in this order.
  size_t pos = 0;
  for (const std::string& part : in_order) {
    size_t found = usage.find(part, pos);
    ASSERT_NE(found, std::string::npos) << part << "\n" << usage;
    pos = found + part.size();
  }
  // A long-only usage line starts with a newline and six spaces, and no hidden flag may have such
  // a line.
  for (const char* hidden : {"help-long", "help-man", "completion-bash", "completion-script"}) {
    EXPECT_EQ(usage.find(std::string("\n      --") + hidden), std::string::npos) << hidden;
  }
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         size_t start = 0, nl;
         while ((nl = usage.find('\n', start)) != std::string::npos) {
           lines.push_back(usage.substr(start, nl - start));
           start = nl + 1;
         }
         return lines;
       }()) {
    // Only the over-long config column may pass the terminal width.
    if (line.find("--config") == std::string::npos) {
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
}

// Hidden flags exit with status 0, write their text to standard output and write nothing to
// standard error. The expected text comes from another table registered the same way.
TEST(Flags, HiddenFlagsPrintToStandardOutput) {
  auto table = ProcessTable();
  const Application* app = &table->app();
  struct Case {
    const char* flag;
    std::string want;
  } cases[] = {
      {"--help-long", app->LongHelp()},
      {"--help-man", app->ManPage()},
      {"--completion-script-bash", app->BashCompletionScript()},
      {"--completion-script-zsh", app->ZshCompletionScript()},
  };
  for (const Case& c : cases) {
    ParseOutcome o = ParseArgs({c.flag});
    EXPECT_TRUE(o.exit) << c.flag;
    EXPECT_EQ(o.status, 0) << c.flag;
    EXPECT_EQ(o.err, "") << c.flag;
    EXPECT_EQ(o.out, c.want) << c.flag;
    EXPECT_FALSE(o.out.empty()) << c.flag;
  }
  // The man page is roff: it has a .TH header, dashes escaped as \-, defaults shown, and no entry
  // for the hidden --help-man.
  std::string man = app->ManPage();
  EXPECT_NE(man.find(".TH"), std::string::npos);
  EXPECT_NE(man.find("\\-\\-rate_limit_interval=1s"), std::string::npos) << man;
  EXPECT_EQ(man.find("\\fB\\-\\-help\\-man"), std::string::npos) << man;
  EXPECT_NE(app->BashCompletionScript().find("complete -F"), std::string::npos);
}

// The last argument is the word to complete, and matches print one per line in registration order
// with no trailing newline. A flag that expects a value offers nothing for the word after it. A
// boolean does not take the next word, and an unknown earlier flag does not stop completion.
TEST(Flags, CompletionsOfferMatchingFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--completion-bash", "--rate"}, "--rate_limit_interval\n--rate_limit_size"},
      {{"--completion-bash", "--i"}, "--insecure"},
      {{"--completion-bash", "--config"}, "--config"},
      {{"--completion-bash", "--config", ""}, ""},
      {{"--completion-bash", "-c", "/etc"}, ""},
      {{"--completion-bash", "--insecure", "--u"}, "--use_ratelimit"},
      {{"--completion-bash", "--zzz"}, ""},
      {{"--completion-bash", "--bogus", "--he"}, "--help"},
      {{"--completion-bash", ""},
       "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n"
       "--use_ratelimit"},
  };
  for (const Case& c : cases) {
    ParseOutcome o = ParseArgs(c.args);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.want) << c.args.back();
  }
}

// After a successful parse, RefuseInvalidScrapeUri swaps a refused URI for the given text and
// returns the refusal. A valid or empty URI is kept, with an empty error text.
TEST(Flags, AnInvalidScrapeUriIsReplacedAndTheRefusalReturned) {
  struct Case {
    std::vector<std::string> args;
    std::string error;       // empty: kept
    std::string scrape_uri;  // after the check
  } cases[] = {
      {{}, "", ""},
      {{"-s", "http://h:1/m"}, "", "http://h:1/m"},
      {{"-s", "ftp://refused/"}, "unsupported scheme: ftp", "replacement"},
  };
  for (const Case& c : cases) {
    auto table = ProcessTable(c.args);
    ASSERT_FALSE(table->Parse().exit);
    Error err = table->RefuseInvalidScrapeUri("replacement");
    EXPECT_EQ(err.text(), c.error) << c.scrape_uri;
    EXPECT_EQ(table->values().scrape_uri, c.scrape_uri);
  }
}

// ProgramName keeps the last path component, and an Application parses on its own and prefixes its
// errors with that name.
TEST(Flags, ProgramNameIsTheBaseName) {
  EXPECT_EQ(Application(ProgramName("/usr/local/bin/skelvar_exporter")).Name(), "skelvar_exporter");
  Application plain(ProgramName("plain"));
  EXPECT_EQ(plain.Name(), "plain");
  ParseOutcome o = plain.Parse({"--bogus"});
  EXPECT_EQ(o.err, "plain: error: unknown long flag '--bogus', try --help\n");
}

}  // namespace
}  // namespace skelvar::shell
