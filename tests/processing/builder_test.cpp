/*
 * Tests for turning a delivered message into a worker command. SplitCommand splits the configured
 * command line, and NewBuilder calls the setters in a fixed order. ArgumentBuilder passes the
 * body, optionally wrapped in a metadata envelope and zlib-compressed, as a base64 last argument.
 * PipeBuilder feeds the body on standard input and a metadata JSON document on descriptor 3.
 * Several tests run real shell scripts through Launch and read back what the child recorded;
 * others compare the set of open descriptors to check that failed or dropped commands close their
 * pipes.
 */
#include "processing/builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#define ZLIB_CONST  // next_in points at const bytes: no cast to feed a string_view
#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "common/base64.h"
#include "consumer_config/test_config_builder.h"
#include "processing/launcher.h"
#include "processing/output_log.h"
#include "test_support.h"

namespace skelvar::processing {
namespace {

using skelvar::testing::JsonProbe;
using skelvar::testing::OpenFds;
using skelvar::testing::ReadFile;
using skelvar::testing::TempDir;
using skelvar::testing::WriteScript;

// Inflates a whole zlib stream in 4 KiB chunks, appending only the bytes each pass wrote (sizeof
// buf - avail_out). It loops while inflate reports Z_OK and requires the stream to end exactly
// where the input does.
std::string Inflate(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit(&zs), Z_OK);
  zs.next_in = reinterpret_cast<const Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete zlib stream";
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the zlib stream";
  inflateEnd(&zs);
  return out;
}

// On invalid input it records a failure but returns an empty string, so the comparisons that
// follow still run.
std::string Decode(const std::string& arg) {
  auto raw = Base64Decode(arg);
  EXPECT_TRUE(raw.ok()) << "not standard base64: " << arg;
  return raw.ok() ? *raw : std::string();
}

// The int32 header "attempt" = 2 is later looked for as "attempt": 2 in the JSON.
queue::Properties SomeProperties() {
  queue::Properties p;
  p.ContentType = "application/json";
  p.Headers = queue::FieldTable{{"attempt", int32_t{2}}};
  return p;
}

queue::Info SomeInfo() {
  queue::Info info;
  info.ConsumerTag = "ctag-test";
  info.DeliveryTag = 7;
  info.RoutingKey = "jobs";
  return info;
}

// Every single space separates, with no quoting: two blanks give an empty argument, a leading
// blank gives an empty command, a tab is not a separator, and a path containing a space breaks
// there.
TEST(SplitCommandTest, SplitsAtEverySingleBlank) {
  struct Case {
    std::string in;
    std::string cmd;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"worker --queue jobs", "worker", {"--queue", "jobs"}},
      {"worker  -v", "worker", {"", "-v"}},
      {" worker", "", {"worker"}},
      {"worker ", "worker", {""}},
      {"worker", "worker", {}},
      {"", "", {}},
      {"a\tb", "a\tb", {}},
      {"/opt/my tool/run x", "/opt/my", {"tool/run", "x"}},
  };
  for (const auto& c : cases) {
    // Stale starting values show that SplitCommand overwrites both outputs instead of appending to
    // them.
    std::string cmd = "stale";
    std::vector<std::string> args = {"stale"};
    SplitCommand(c.in, cmd, args);
    EXPECT_EQ(cmd, c.cmd) << '"' << c.in << '"';
    EXPECT_EQ(args, c.args) << '"' << c.in << '"';
  }
}

// Records each setter call in the order NewBuilder makes it; GetCommand is never reached in these
// tests.
class RecordingBuilder : public BuilderBase {
 public:
  explicit RecordingBuilder(std::vector<std::string>& calls) : calls_(calls) {}
  Result<Command> GetCommand(const queue::Properties&, const queue::Info&,
                             std::string_view) override {
    return Error::New("unused");
  }
  void SetCaptureOutput(bool c) override { calls_.push_back(c ? "capture:on" : "capture:off"); }
  void SetCommand(std::string_view c) override { calls_.push_back("command:" + std::string(c)); }
  void SetErrorWriter(std::shared_ptr<Writer> w) override {
    calls_.push_back(w ? "error:set" : "error:none");
  }
  void SetLogger(std::shared_ptr<Logger> l) override {
    calls_.push_back(l ? "logger:set" : "logger:none");
  }
  void SetOutputWriter(std::shared_ptr<Writer> w) override {
    calls_.push_back(w ? "output:set" : "output:none");
  }

 private:
  std::vector<std::string>& calls_;
};

class NullWriter : public Writer {
 public:
  Error Write(std::string_view) override { return Error(); }
};

TEST(NewBuilderTest, CallsTheSettersInOrderAndReturnsTheSameBuilder) {
  std::vector<std::string> calls;
  auto builder = std::make_unique<RecordingBuilder>(calls);
  Builder* raw = builder.get();
  auto result =
      NewBuilder(std::move(builder), "w a", true, nullptr, std::make_shared<NullWriter>(), nullptr);
  EXPECT_EQ(result.get(), raw);
  // The setters run as command, logger, output, error, capture, which is not the order NewBuilder
  // takes its arguments (command, capture, logger, output, error).
  EXPECT_EQ(calls, (std::vector<std::string>{"command:w a", "logger:none", "output:set",
                                             "error:none", "capture:on"}));
}

// NewBuilder returns the base type; the static_cast holds only because the object was created as
// an ArgumentBuilder, and release hands ownership to the new pointer.
std::unique_ptr<ArgumentBuilder> MakeArgumentBuilder(const std::string& command, bool metadata,
                                                     bool compressed,
                                                     std::shared_ptr<Logger> logger = nullptr) {
  auto r = NewBuilder(std::make_unique<ArgumentBuilder>(compressed, metadata), command, false,
                      std::move(logger), nullptr, nullptr);
  return std::unique_ptr<ArgumentBuilder>(static_cast<ArgumentBuilder*>(r.release()));
}

TEST(ArgumentBuilderTest, PayloadInEveryMode) {
  // Fifteen bytes: the fourteen visible characters, including the non-UTF-8 0xff, plus the
  // literal's terminating NUL.
  const std::string body = std::string("a<b>&c \xff tail\n", 15);
  for (bool metadata : {false, true}) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "metadata=" << metadata << " compressed=" << compressed);
      auto b = MakeArgumentBuilder("worker --queue jobs", metadata, compressed);
      auto cmd = b->GetCommand(SomeProperties(), SomeInfo(), body);
      ASSERT_TRUE(cmd.ok()) << cmd.error().text();
      EXPECT_EQ(cmd->path, "worker");
      // The two arguments from the command line come first, then one more for the encoded payload.
      ASSERT_EQ(cmd->args.size(), 3u);
      EXPECT_EQ(cmd->args[0], "--queue");
      EXPECT_EQ(cmd->args[1], "jobs");
      EXPECT_FALSE(cmd->input.has_value()) << "argument mode reads the null device";
      EXPECT_FALSE(cmd->extra_file);
      std::string payload = Decode(cmd->args[2]);
      if (compressed) {
        ASSERT_GE(payload.size(), 2u);
        // RFC 1950 header: deflate with a 32K window, FLEVEL 3 (level 9), no dictionary.
        EXPECT_EQ(static_cast<unsigned char>(payload[0]), 0x78);
        EXPECT_EQ(static_cast<unsigned char>(payload[1]), 0xDA);
        payload = Inflate(payload);
      }
      if (!metadata) {
        EXPECT_EQ(payload, body);
        continue;
      }
      // With metadata, the decoded payload must equal PayloadEnvelope's output for the same
      // inputs, byte for byte.
      auto want = PayloadEnvelope(SomeProperties(), SomeInfo(), body);
      ASSERT_TRUE(want.ok());
      EXPECT_EQ(payload, *want);
      EXPECT_NE(payload.find(R"("body":"a\u003cb\u003e\u0026c \ufffd tail\n\u0000"})"),
                std::string::npos)
          << payload;
      // The text before the first '|' of JsonProbe's result is compared with the top-level keys in
      // order.
      std::string probe = JsonProbe(payload);
      EXPECT_EQ(probe.substr(0, probe.find('|')), "properties,delivery_info,body") << probe;
      EXPECT_NE(probe.find(R"("application_headers": {"attempt": 2})"), std::string::npos) << probe;
      EXPECT_NE(probe.find(R"("delivery_tag": 7)"), std::string::npos) << probe;
    }
  }
}

// Base64 padding traced: "a" gives YQ==, "ab" gives YWI= and "abc" gives YWJj. An empty body still
// adds one empty argument, so args is {""}, not {}.
TEST(ArgumentBuilderTest, PaddingAndEmptyBody) {
  auto b = MakeArgumentBuilder("worker", false, false);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}};
  for (const auto& [body, arg] : cases) {
    auto cmd = b->GetCommand({}, {}, body);
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(cmd->args, std::vector<std::string>{arg})
        << "the payload is always the last argument";
  }
}

// One builder serves two calls. Each command gets its own copy of the arguments plus its payload,
// leaving args() unchanged. The environment is read at each GetCommand, so the two commands see
// different values.
TEST(ArgumentBuilderTest, CallsLeaveNothingBehindAndCopyTheEnvironment) {
  auto b = MakeArgumentBuilder("worker  -v", false, false);
  ::setenv("SKELVAR_BUILDER_PROBE", "one", 1);
  auto first = b->GetCommand({}, {}, "first");
  ::setenv("SKELVAR_BUILDER_PROBE", "two", 1);
  auto second = b->GetCommand({}, {}, "second");
  ::unsetenv("SKELVAR_BUILDER_PROBE");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->args, (std::vector<std::string>{"", "-v", Base64Encode("first")}));
  EXPECT_EQ(second->args, (std::vector<std::string>{"", "-v", Base64Encode("second")}));
  EXPECT_EQ(b->args(), (std::vector<std::string>{"", "-v"}));
  auto has = [](const Command& c, const std::string& entry) {
    return std::find(c.env.begin(), c.env.end(), entry) != c.env.end();
  };
  EXPECT_TRUE(has(*first, "SKELVAR_BUILDER_PROBE=one"));
  EXPECT_TRUE(has(*second, "SKELVAR_BUILDER_PROBE=two"));
}

// The worker gets the service's environment without the broker credentials; names that
// merely begin like them stay.
TEST(ArgumentBuilderTest, BothBuildersLeaveOutTheBrokerCredentials) {
  // Only the exact names USER and PASSWORD are dropped; longer names that share the prefix pass
  // through, as does PATH.
  const std::pair<const char*, const char*> vars[] = {
      {"SKELVAR_AMQP_USER", "alice"},
      {"SKELVAR_AMQP_PASSWORD", "s3cret"},
      {"SKELVAR_AMQP_USERNAME", "kept"},
      {"SKELVAR_AMQP_PASSWORD_HINT", "kept"},
  };
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  std::vector<std::unique_ptr<Builder>> builders;
  builders.push_back(MakeArgumentBuilder("w", true, true));
  builders.push_back(
      NewBuilder(std::make_unique<PipeBuilder>(), "w", false, nullptr, nullptr, nullptr));
  for (auto& b : builders) {
    auto cmd = b->GetCommand({}, {}, "x");
    ASSERT_TRUE(cmd.ok());
    std::vector<std::string> seen;
    for (const auto& entry : cmd->env) {
      // rfind with position 0 matches only at the start, so this is a starts-with test.
      if (entry.rfind("SKELVAR_AMQP_", 0) == 0) seen.push_back(entry);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"SKELVAR_AMQP_PASSWORD_HINT=kept",
                                              "SKELVAR_AMQP_USERNAME=kept"}));
    EXPECT_TRUE(std::find(cmd->env.begin(), cmd->env.end(),
                          "PATH=" + std::string(getenv("PATH"))) != cmd->env.end());
  }
  for (const auto& [name, value] : vars) ::unsetenv(name);
}

// The writers given to NewBuilder reach the command only when capture is true; otherwise both
// outputs are null.
TEST(ArgumentBuilderTest, CaptureAttachesTheWriters) {
  auto out = std::make_shared<NullWriter>();
  auto err = std::make_shared<NullWriter>();
  for (bool capture : {false, true}) {
    auto r = NewBuilder(std::make_unique<ArgumentBuilder>(), "w", capture, nullptr, out, err);
    auto cmd = r->GetCommand({}, {}, "x");
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(cmd->output.get(), capture ? out.get() : nullptr);
    EXPECT_EQ(cmd->error_output.get(), capture ? err.get() : nullptr);
  }
}

// A NaN header cannot become JSON. Only the metadata envelope serializes headers, so without
// metadata the same properties build fine.
TEST(ArgumentBuilderTest, UnmarshallableHeaderFailsOnlyWithMetadata) {
  queue::Properties p;
  p.Headers = queue::FieldTable{{"bad", std::nan("")}};
  auto with = MakeArgumentBuilder("w", true, true)->GetCommand(p, {}, "body");
  ASSERT_FALSE(with.ok());
  EXPECT_EQ(with.error().text().rfind("failed to marshall payload: ", 0), 0u)
      << with.error().text();
  EXPECT_TRUE(with.error().cause()) << "the JSON error stays attached";
  EXPECT_TRUE(MakeArgumentBuilder("w", false, true)->GetCommand(p, {}, "body").ok());
}

// Each compressed GetCommand writes one "Compressed message" line to the info log; plain builds
// write none, and the error log stays empty.
TEST(ArgumentBuilderTest, CompressionWritesOneInfoLinePerMessage) {
  TempDir dir;
  auto config = consumer_config::TestConfigBuilder()
                    .Set("logs.error", dir / "error.log")
                    .Set("logs.info", dir / "info.log")
                    .Set("logs.nodatetime", "true")
                    .Build();
  ASSERT_TRUE(config.ok()) << config.error().text();
  auto logs = NewLogFromConfig(**config);
  ASSERT_TRUE(logs.ok()) << logs.error().text();
  auto compressed = MakeArgumentBuilder("w", false, true, logs->logger);
  ASSERT_TRUE(compressed->GetCommand({}, {}, "one").ok());
  ASSERT_TRUE(compressed->GetCommand({}, {}, "two").ok());
  auto plain = MakeArgumentBuilder("w", false, false, logs->logger);
  ASSERT_TRUE(plain->GetCommand({}, {}, "three").ok());
  EXPECT_EQ(ReadFile(dir / "info.log"), "Compressed message\nCompressed message\n");
  EXPECT_EQ(ReadFile(dir / "error.log"), "");
}

// A worker that records its arguments, standard input and descriptor 3.
std::string RecorderScript(const TempDir& dir) {
  // The script writes its arguments one per line, then standard input, then descriptor 3, into
  // files beside itself in the temporary directory.
  return WriteScript(dir / "record.sh",
                     "#!/bin/sh\n"
                     "out=\"$(dirname \"$0\")\"\n"
                     "printf '%s\\n' \"$@\" > \"$out/args\"\n"
                     "cat > \"$out/stdin\"\n"
                     "cat <&3 > \"$out/fd3\"\n");
}

TEST(PipeBuilderTest, BodyOnStandardInputAndMetadataOnDescriptorThree) {
  TempDir dir;
  std::string script = RecorderScript(dir);
  auto r = NewBuilder(std::make_unique<PipeBuilder>(), script + " --flag  x", false, nullptr,
                      nullptr, nullptr);
  auto cmd = r->GetCommand(SomeProperties(), SomeInfo(), "hello");
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  // The double blank in " --flag  x" gives an empty middle argument.
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"--flag", "", "x"}));
  EXPECT_FALSE(cmd->extra_file_writer) << "a small document is written and the write end closed";
  ASSERT_TRUE(cmd->extra_file);
  // Close-on-exec on the read end keeps it from passing into other programs the service starts.
  EXPECT_EQ(::fcntl(cmd->extra_file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  LaunchResult run = Launch(*cmd);
  ASSERT_EQ(run.ExitCode(), 0) << run.err.text() << run.output;
  // The empty argument shows up as an empty line between --flag and x.
  EXPECT_EQ(ReadFile(dir / "args"), "--flag\n\nx\n");
  EXPECT_EQ(ReadFile(dir / "stdin"), "hello");
  std::string fd3 = ReadFile(dir / "fd3");
  EXPECT_EQ(fd3, *MetadataDocument(SomeProperties(), SomeInfo()));
  std::string probe = JsonProbe(fd3);
  EXPECT_EQ(probe.substr(0, probe.find('|')), "properties,delivery_info") << probe;
}

TEST(PipeBuilderTest, EmptyBodyAndAChildThatReadsNothing) {
  TempDir dir;
  std::string script = RecorderScript(dir);
  auto b = NewBuilder(std::make_unique<PipeBuilder>(), script, false, nullptr, nullptr, nullptr);
  auto cmd = b->GetCommand({}, {}, "");
  ASSERT_TRUE(cmd.ok());
  ASSERT_EQ(Launch(*cmd).ExitCode(), 0);
  EXPECT_EQ(ReadFile(dir / "stdin"), "");

  // "true" reads neither its 1 MiB body nor its metadata, yet the launch still reports exit 0.
  auto idle = NewBuilder(std::make_unique<PipeBuilder>(), "true", false, nullptr, nullptr, nullptr);
  auto quiet = idle->GetCommand(SomeProperties(), SomeInfo(), std::string(1 << 20, 'b'));
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(Launch(*quiet).ExitCode(), 0);
}

TEST(PipeBuilderTest, MetadataLargerThanAPipeArrivesWhole) {
  TempDir dir;
  std::string script = RecorderScript(dir);
  queue::Properties p;
  // A 300 KiB header makes the metadata document larger than a pipe holds, so it has to reach
  // descriptor 3 while the child reads.
  p.Headers = queue::FieldTable{{"big", std::string(300 * 1024, 'h')}, {"n", int64_t{1}}};
  auto b = NewBuilder(std::make_unique<PipeBuilder>(), script, false, nullptr, nullptr, nullptr);
  // The explicit length of 19 keeps the embedded NUL and the bytes after it.
  const std::string body("\xff\xfe not UTF-8 \0 body", 19);
  auto cmd = b->GetCommand(p, SomeInfo(), body);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  ASSERT_EQ(Launch(*cmd).ExitCode(), 0);
  std::string fd3 = ReadFile(dir / "fd3");
  EXPECT_EQ(fd3, *MetadataDocument(p, SomeInfo()));
  EXPECT_EQ(ReadFile(dir / "stdin"), body) << "the body reaches standard input byte for byte";
}

TEST(PipeBuilderTest, FailuresLeaveNoDescriptorOpen) {
  auto b = NewBuilder(std::make_unique<PipeBuilder>(), "true", false, nullptr, nullptr, nullptr);
  const auto before = OpenFds();

  queue::Properties nan;
  // A float NaN inside an array header makes metadata marshalling fail; the error carries its
  // prefix and no descriptor stays open.
  nan.Headers = queue::FieldTable{{"x", queue::FieldValue::Array{std::nanf("")}}};
  auto bad = b->GetCommand(nan, {}, "body");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("failed to marshall metadata: ", 0), 0u) << bad.error().text();
  EXPECT_EQ(OpenFds(), before);

  // Exhaust the descriptor table so that no pipe can be made.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // The limit is set eight above the highest open descriptor, and the loop then opens /dev/null
  // until none is left, so GetCommand cannot make its pipe.
  low.rlim_cur = static_cast<rlim_t>(*std::max_element(before.begin(), before.end()) + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  auto full = b->GetCommand({}, {}, "body");
  // The fillers are closed and the limit restored before any assertion, so a failing check does
  // not leave the process without descriptors.
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text().rfind("failed to create pipe: ", 0), 0u) << full.error().text();
  EXPECT_EQ(OpenFds(), before);

  // A successful command releases both ends when it is dropped.
  {
    // The command goes out of scope at the closing brace, and dropping it must close both pipe
    // ends.
    auto ok = b->GetCommand({}, {}, "body");
    ASSERT_TRUE(ok.ok());
  }
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
}  // namespace skelvar::processing
