/*
 * Checks decoding YAML into C++ fields through a Schema. A Schema binds each key to a field
 * address and carries a type name that appears in error texts. Decode takes text or a parsed
 * Document, writes only the keys present, continues past type errors and lists them all. Its
 * EmptyInput argument decides whether empty input succeeds or gives an EOF error. The last tests
 * load collector settings from a file with LoadSkelvarConfig and read the settings path from the
 * environment.
 */
#include "shell/yaml_decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shell/settings.h"
#include "shell/skelvar_config.h"

namespace skelvar::yaml {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// The exporter settings as the server decodes them, starting from the built-in defaults.
struct Exporter {
  // Starting from the built-in defaults lets each test tell a kept value from a replaced one. The
  // schema holds addresses of these fields, so every test builds its own Exporter.
  shell::ExporterSettings config = shell::kDefaultExporterSettings;
  // This name appears in errors when the root is not a mapping, as in "into exporter.Config"; the
  // nested log schema's name appears likewise.
  Schema schema{"exporter.Config"};
  Exporter() {
    Schema log("logger.Config");
    log.String("level", &config.Logging.Level)
        .String("log_path", &config.Logging.LogPath)
        .String("max_size", &config.Logging.MaxSize)
        .Duration("max_age", &config.Logging.MaxAge);
    schema.Mapping("log", log)
        .String("address", &config.Address)
        .Int64("port", &config.Port)
        .String("metricsPath", &config.MetricsPath);
  }
  Error Decode(const std::string& text) { return yaml::Decode(text, schema, EmptyInput::kNoError); }
};

TEST(YamlDecode, AbsentKeysKeepPresentKeysReplace) {
  Exporter e;
  ASSERT_FALSE(e.Decode("port: 9100\nunknown: [1, 2]\n"));
  EXPECT_EQ(e.config.Port, 9100);
  EXPECT_EQ(e.config.Address, "127.0.0.1");
  EXPECT_EQ(e.config.MetricsPath, "/metrics");
  EXPECT_EQ(e.config.Logging.Level, "debug");
  EXPECT_EQ(e.config.Logging.MaxAge, hours(168));
}

// Only keys written under log change; log_path and max_size keep their defaults.
TEST(YamlDecode, NestedMappingOverlaysOnlyItsKeys) {
  Exporter e;
  ASSERT_FALSE(e.Decode("log:\n  level: info\n  max_age: 30m\n"));
  EXPECT_EQ(e.config.Logging.Level, "info");
  EXPECT_EQ(e.config.Logging.MaxAge, std::chrono::minutes(30));
  EXPECT_EQ(e.config.Logging.LogPath, "/var/log/exporter.log");
  EXPECT_EQ(e.config.Logging.MaxSize, "10MB");
}

// Null, ~, '' and a key with nothing after it all zero their target. An empty log zeroes every
// field of the nested struct, not only the ones named.
TEST(YamlDecode, EmptyValuesZero) {
  Exporter e;
  ASSERT_FALSE(e.Decode("log:\naddress: ~\nport: null\nmetricsPath: ''\n"));
  EXPECT_EQ(e.config.Logging.Level, "");
  EXPECT_EQ(e.config.Logging.LogPath, "");
  EXPECT_EQ(e.config.Logging.MaxSize, "");
  EXPECT_EQ(e.config.Logging.MaxAge, nanoseconds(0));
  EXPECT_EQ(e.config.Address, "");
  EXPECT_EQ(e.config.Port, 0);
  EXPECT_EQ(e.config.MetricsPath, "");
}

// One parse serves every record read from a file; each decoding sees the whole document
// and a syntax error reaches all of them.
TEST(YamlDecode, ParsedDocumentDecodesOntoSeveralSchemas) {
  // The document is parsed once and decoded three times, so decoding does not consume it. The
  // collector decode between the two exporter decodes leaves both exporters with the same values.
  Document doc = Document::Parse("port: 9100\nlog:\n  level: info\nqueue_name: jobs\n");
  Exporter first;
  Exporter second;
  std::string queue;
  Schema collector("config.SkelvarConfig");
  collector.String("queue_name", &queue);
  ASSERT_FALSE(Decode(doc, first.schema, EmptyInput::kNoError));
  ASSERT_FALSE(Decode(doc, collector, EmptyInput::kNoError));
  ASSERT_FALSE(Decode(doc, second.schema, EmptyInput::kNoError));
  for (const Exporter* e : {&first, &second}) {
    EXPECT_EQ(e->config.Port, 9100);
    EXPECT_EQ(e->config.Logging.Level, "info");
  }
  EXPECT_EQ(queue, "jobs");

  // A broken document gives every schema the same error text, matching the text from decoding the
  // string directly; a default Document with kEOF gives "EOF".
  Document broken = Document::Parse("port: [9100\n");
  Error a = Decode(broken, first.schema, EmptyInput::kNoError);
  Error b = Decode(broken, collector, EmptyInput::kNoError);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.text(), b.text());
  EXPECT_EQ(a.text(), Decode("port: [9100\n", second.schema, EmptyInput::kNoError).text());
  EXPECT_EQ(Decode(Document(), first.schema, EmptyInput::kEOF).text(), "EOF");
}

// A key of the wrong type keeps its old value (port stays 8080) while the other keys still apply,
// and the error names the line.
TEST(YamlDecode, WrongTypeKeepsThatKeyAppliesOthersAndReports) {
  Exporter e;
  Error err = e.Decode("port: abc\naddress: 0.0.0.0\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64");
  EXPECT_EQ(e.config.Port, 8080);
  EXPECT_EQ(e.config.Address, "0.0.0.0");
}

// A value longer than ten characters is cut to its first seven plus "...", so 18446744073709551615
// becomes 1844674.... An integer beyond the uint64 range is tagged !!float, and date forms are
// tagged !!timestamp. In every case, including a repeated key, port and max_age keep their
// defaults.
TEST(YamlDecode, TypeErrorTexts) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"port: true", "line 1: cannot unmarshal !!bool `true` into int64"},
      {"port: 1.5", "line 1: cannot unmarshal !!float `1.5` into int64"},
      {"port: '80'", "line 1: cannot unmarshal !!str `80` into int64"},
      {"port: 18446744073709551615", "line 1: cannot unmarshal !!int `1844674...` into int64"},
      {"port: 99999999999999999999", "line 1: cannot unmarshal !!float `9999999...` into int64"},
      {"port: [1]", "line 1: cannot unmarshal !!seq into int64"},
      {"address: {a: b}", "line 1: cannot unmarshal !!map into string"},
      {"\nlog: abc", "line 2: cannot unmarshal !!str `abc` into logger.Config"},
      {"log:\n  max_age: 1x", "line 2: cannot unmarshal !!str `1x` into time.Duration"},
      {"log:\n  max_age: 1.5", "line 2: cannot unmarshal !!float `1.5` into time.Duration"},
      {"log:\n  max_age: 2001-12-14",
       "line 2: cannot unmarshal !!timestamp `2001-12-14` into time.Duration"},
      {"port: 2001-12-14t21:59:43.10-05:00",
       "line 1: cannot unmarshal !!timestamp `2001-12...` into int64"},
      {"port: 2001-12-14 21:59:43 Z",
       "line 1: cannot unmarshal !!timestamp `2001-12...` into int64"},
      {"port: 2001-12-14x", "line 1: cannot unmarshal !!str `2001-12...` into int64"},
      {"port: .5", "line 1: cannot unmarshal !!float `.5` into int64"},
      {"port: 1e", "line 1: cannot unmarshal !!str `1e` into int64"},
      {"just text", "line 1: cannot unmarshal !!str `just text` into exporter.Config"},
      {"just some text", "line 1: cannot unmarshal !!str `just so...` into exporter.Config"},
      {"port: 1\nport: 2", "line 2: mapping key \"port\" already defined at line 1"},
  };
  for (const Case& c : cases) {
    Exporter e;
    Error err = e.Decode(c.yaml);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_EQ(err.text(), std::string("yaml: unmarshal errors:\n  ") + c.want) << c.yaml;
    EXPECT_EQ(e.config.Port, 8080) << c.yaml;
    EXPECT_EQ(e.config.Logging.MaxAge, hours(168)) << c.yaml;
  }
}

// Errors are listed in line order, each on its own indented line, and a key after a bad one
// (address) is still applied.
TEST(YamlDecode, SeveralErrorsAreListedInOrder) {
  Exporter e;
  Error err = e.Decode("port: x\nlog:\n  max_age: y\naddress: ok\n");
  EXPECT_EQ(err.text(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `x` into int64\n"
            "  line 3: cannot unmarshal !!str `y` into time.Duration");
  EXPECT_EQ(e.config.Address, "ok");
}

// Hex, 0o octal, underscores and minus signs are accepted. A float with a whole value (8080.0,
// 1e3) is taken as an integer, while 1.5 is refused above.
TEST(YamlDecode, IntegerForms) {
  struct Case {
    const char* yaml;
    int64_t want;
  } cases[] = {{"port: 9100", 9100},  {"port: 0x1F", 31}, {"port: 0o17", 15},
               {"port: 1_000", 1000}, {"port: -3", -3},   {"port: 8080.0", 8080},
               {"port: 1e3", 1000}};
  for (const Case& c : cases) {
    Exporter e;
    ASSERT_FALSE(e.Decode(c.yaml)) << c.yaml;
    EXPECT_EQ(e.config.Port, c.want) << c.yaml;
  }
}

TEST(YamlDecode, DurationIsTextOrNanoseconds) {
  struct Case {
    const char* yaml;
    nanoseconds want;
  } cases[] = {{"log: {max_age: 168h}", hours(168)},
               {"log: {max_age: \"1m30s\"}", std::chrono::seconds(90)},
               {"log: {max_age: 1500}", nanoseconds(1500)},
               {"log: {max_age: 0}", nanoseconds(0)},
               {"log: {max_age: -1s}", std::chrono::seconds(-1)}};
  for (const Case& c : cases) {
    Exporter e;
    ASSERT_FALSE(e.Decode(c.yaml)) << c.yaml;
    EXPECT_EQ(e.config.Logging.MaxAge, c.want) << c.yaml;
  }
}

// true, yes, on and y count in lowercase, capitalized or all capitals, and the off-words work
// likewise for false. Mixed case, an integer and a quoted 'true' are refused, while a quoted 'yes'
// is accepted. A failure leaves the field unchanged, which is why Insecure starts true.
TEST(YamlDecode, BooleanWords) {
  const char* truthy[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                          "on",   "On",   "ON",   "y",   "Y",   "'yes'"};
  const char* falsy[] = {"false", "False", "FALSE", "no", "No", "NO",
                         "off",   "Off",   "OFF",   "n",  "N"};
  for (const char* word : truthy) {
    shell::ScrapeSettings s;
    Schema schema("config.Settings");
    schema.Bool("insecure", &s.Insecure);
    ASSERT_FALSE(Decode(std::string("insecure: ") + word, schema, EmptyInput::kNoError)) << word;
    EXPECT_TRUE(s.Insecure) << word;
  }
  for (const char* word : falsy) {
    shell::ScrapeSettings s{"", true};
    Schema schema("config.Settings");
    schema.Bool("insecure", &s.Insecure);
    ASSERT_FALSE(Decode(std::string("insecure: ") + word, schema, EmptyInput::kNoError)) << word;
    EXPECT_FALSE(s.Insecure) << word;
  }
  struct Bad {
    const char* word;
    const char* want;
  } bad[] = {{"1", "!!int `1`"},
             {"yEs", "!!str `yEs`"},
             {"'true'", "!!str `true`"},
             {"maybe", "!!str `maybe`"}};
  for (const Bad& b : bad) {
    shell::ScrapeSettings s{"", true};
    Schema schema("config.Settings");
    schema.Bool("insecure", &s.Insecure);
    Error err = Decode(std::string("insecure: ") + b.word, schema, EmptyInput::kNoError);
    EXPECT_EQ(err.text(), std::string("yaml: unmarshal errors:\n  line 1: cannot unmarshal ") +
                              b.want + " into bool");
    EXPECT_TRUE(s.Insecure) << b.word;
  }
}

// Any scalar lands in a string as its text, and a block literal keeps its line breaks and trailing
// newline. The same s is overwritten each round.
TEST(YamlDecode, ScalarsOfAnyKindDecodeIntoText) {
  shell::ScrapeSettings s;
  Schema schema("config.Settings");
  schema.String("scrape_uri", &s.ScrapeUri);
  for (auto [yaml, want] : {std::pair{"scrape_uri: 42", "42"},
                            {"scrape_uri: true", "true"},
                            {"scrape_uri: \"http://x\"", "http://x"},
                            {"scrape_uri: |\n  two\n  lines\n", "two\nlines\n"}}) {
    ASSERT_FALSE(Decode(yaml, schema, EmptyInput::kNoError)) << yaml;
    EXPECT_EQ(s.ScrapeUri, want);
  }
}

// Empty, comment-only and blank-line input all count as empty: kNoError returns no error, and kEOF
// returns an error of kind kEOF with text "EOF". Port stays 8080 either way. A syntax error
// applies nothing, not even the valid port line before it.
TEST(YamlDecode, EmptyInputAndSyntaxErrors) {
  for (const char* empty : {"", "# only a comment\n", "\n\n"}) {
    Exporter e;
    EXPECT_FALSE(e.Decode(empty)) << empty;
    Error eof = Decode(empty, e.schema, EmptyInput::kEOF);
    EXPECT_EQ(eof.text(), "EOF");
    EXPECT_TRUE(eof.Is(ErrorKind::kEOF));
    EXPECT_EQ(e.config.Port, 8080);
  }
  Exporter e;
  Error err = e.Decode("port: 9100\naddress: [unclosed\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("yaml: line ", 0), 0u) << err.text();
  EXPECT_EQ(e.config.Port, 8080);  // nothing applied
}

// Decoding stops at the first document; later ones are neither applied nor checked, even when
// broken.
TEST(YamlDecode, OnlyTheFirstDocumentCounts) {
  Exporter e;
  EXPECT_FALSE(e.Decode("port: 1\n---\nport: 2\n---\n[broken"));
  EXPECT_EQ(e.config.Port, 1);
}

// Each step rewrites the same file, since "w" truncates it. A type error fails the whole load. A
// missing file gives "open <path>: no such file or directory", and a directory fails too. An extra
// port key does not stop the load.
TEST(LoadConfig, ReadsCollectorSettings) {
  std::string path = ::testing::TempDir() + "/skelvar_config_test.yaml";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(
      "url: amqp://u:p@h/\nexecutable: /bin/true\nconfiguration: /etc/c.ini\npipe: yes\n"
      "strict_exit_code: true\nno_declare: on\nno_datetime: y\nqueue_name: q\n"
      "include_metadata: TRUE\nport: 1\nexecution_timeout: 1m30s\n",
      f);
  fclose(f);
  auto c = shell::LoadSkelvarConfig(path);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Execution_timeout, std::chrono::seconds(90));
  EXPECT_EQ(c->Url, "amqp://u:p@h/");
  EXPECT_EQ(c->Executable, "/bin/true");
  EXPECT_EQ(c->Configuration, "/etc/c.ini");
  EXPECT_TRUE(c->Pipe && c->Strict_exit_code && c->No_declare && c->No_datetime &&
              c->Include_metadata);
  EXPECT_EQ(c->Queue_name, "q");

  f = fopen(path.c_str(), "w");
  fputs("queue_name: q\n", f);
  fclose(f);
  auto plain = shell::LoadSkelvarConfig(path);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain->Execution_timeout, std::chrono::nanoseconds::zero()) << "no limit by default";

  f = fopen(path.c_str(), "w");
  fputs("execution_timeout: soon\n", f);
  fclose(f);
  auto unreadable = shell::LoadSkelvarConfig(path);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_NE(unreadable.error().text().find("into time.Duration"), std::string::npos)
      << unreadable.error().text();

  f = fopen(path.c_str(), "w");
  fputs("pipe: maybe\nqueue_name: q\n", f);
  fclose(f);
  auto bad = shell::LoadSkelvarConfig(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into bool");
  std::remove(path.c_str());

  auto missing = shell::LoadSkelvarConfig(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + path + ": no such file or directory");
  auto dir = shell::LoadSkelvarConfig(::testing::TempDir());
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().text().find(": is a directory"), std::string::npos);
}

// A non-empty SKELVAR_COLLECTOR_CONFIG replaces the fixed path, and an unset or empty value falls
// back to it. The variable is unset at the end so that later tests see the fixed path.
TEST(LoadConfig, EnvironmentOverridesTheFixedPath) {
  unsetenv("SKELVAR_COLLECTOR_CONFIG");
  EXPECT_EQ(shell::SkelvarConfigPath(), "/etc/vexa-exporter/skelvar-exporter.yaml");
  setenv("SKELVAR_COLLECTOR_CONFIG", "/tmp/x.yaml", 1);
  EXPECT_EQ(shell::SkelvarConfigPath(), "/tmp/x.yaml");
  setenv("SKELVAR_COLLECTOR_CONFIG", "", 1);
  EXPECT_EQ(shell::SkelvarConfigPath(), "/etc/vexa-exporter/skelvar-exporter.yaml");
  unsetenv("SKELVAR_COLLECTOR_CONFIG");
}

}  // namespace
}  // namespace skelvar::yaml
