// The example workers shipped in examples/ against the real builders and launcher.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "processing/builder.h"
#include "processing/launcher.h"
#include "test_support.h"

namespace skelvar::processing {
namespace {

using skelvar::testing::Python;
using skelvar::testing::ReadFile;
using skelvar::testing::TempDir;

// The example workers are run from the source tree, found through the SKELVAR_SOURCE_DIR macro.
const std::string kExamples = std::string(SKELVAR_SOURCE_DIR) + "/examples";

// Sets a variable for one scope and unsets it afterwards rather than restoring an earlier value.
// Only the pointer to the name is kept, so the name must outlive the object; every caller passes a
// literal.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The tag 42 and the routing key "jobs" are what the Python case later expects in the worker's
// output and record.
queue::Info TaggedInfo() {
  queue::Info info;
  info.DeliveryTag = 42;
  info.RoutingKey = "jobs";
  return info;
}

TEST(ExampleWorkersTest, ShellWorkerDecodesEveryArgumentMode) {
  TempDir dir;
  // A UTF-8 "é" and angle brackets must come through every mode byte for byte.
  const std::string body = "caf\xc3\xa9 <1>";
  // All four combinations of metadata and compression are tried, each with exit code 4 taken from
  // WORKER_EXIT.
  for (bool metadata : {false, true}) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "metadata=" << metadata << " compressed=" << compressed);
      std::string record = dir / "record";
      ::unlink(record.c_str());
      ScopedEnv rec("WORKER_RECORD", record);
      ScopedEnv comp("WORKER_COMPRESSED", compressed ? "1" : "0");
      ScopedEnv code("WORKER_EXIT", "4");
      auto b = std::make_unique<ArgumentBuilder>();
      b->WithMetadata = metadata;
      b->Compressed = compressed;
      auto builder = NewBuilder(std::move(b), kExamples + "/worker.sh", false, nullptr, nullptr,
                                nullptr).value();
      auto cmd = builder->GetCommand({}, TaggedInfo(), body);
      ASSERT_TRUE(cmd.ok());
      LaunchResult r = Launch(*cmd);
      EXPECT_EQ(r.ExitCode(), 4) << r.err.text() << r.output;
      // With metadata the worker records the whole envelope PayloadEnvelope builds; without it,
      // the bare body.
      std::string want = metadata ? PayloadEnvelope({}, TaggedInfo(), body).value() : body;
      EXPECT_EQ(ReadFile(record), want + "\n");
    }
  }
  // WORKER_EXIT is unset again here, so the exit code 6 comes only from --exit on the command
  // line; the empty body is reported as 0 bytes.
  auto fixed = NewBuilder(std::make_unique<ArgumentBuilder>(), kExamples + "/worker.sh --exit 6",
                          false, nullptr, nullptr, nullptr).value();
  auto cmd = fixed->GetCommand({}, {}, "");
  ASSERT_TRUE(cmd.ok());
  LaunchResult r = Launch(*cmd);
  EXPECT_EQ(r.ExitCode(), 6) << r.output;
  EXPECT_EQ(r.output, "worker.sh: received a body of 0 bytes\n");
}

// With WORKER_EXIT_FROM_BODY=1 the body (bare or in the envelope) may ask for an exit code,
// which beats --exit and WORKER_EXIT; without it "exit=N" in a body means nothing.
TEST(ExampleWorkersTest, ShellWorkerExitsWithTheCodeTheBodyAsksFor) {
  struct Case {
    const char* from_body;
    bool metadata;
    std::string body;
    int want;
  };
  // A code in the body wins over --exit 6, and "exit=0" is honoured as 0. A body without a code
  // falls back to 6, and so does any body when WORKER_EXIT_FROM_BODY is "0".
  for (const Case& c : {Case{"1", false, "job 7 exit=2", 2}, Case{"1", true, "job 7 exit=3", 3},
                        Case{"1", false, "exit=0", 0}, Case{"1", false, "no code here", 6},
                        Case{"0", false, "job 7 exit=2", 6}}) {
    SCOPED_TRACE(::testing::Message() << c.from_body << " " << c.metadata << " " << c.body);
    ScopedEnv from("WORKER_EXIT_FROM_BODY", c.from_body);
    auto b = std::make_unique<ArgumentBuilder>();
    b->WithMetadata = c.metadata;
    auto builder = NewBuilder(std::move(b), kExamples + "/worker.sh --exit 6", false, nullptr,
                              nullptr, nullptr).value();
    auto cmd = builder->GetCommand({}, TaggedInfo(), c.body);
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(Launch(*cmd).ExitCode(), c.want);
  }
}

TEST(ExampleWorkersTest, PythonWorkerReadsBodyAndMetadata) {
  TempDir dir;
  std::string record = dir / "record";
  ScopedEnv rec("WORKER_RECORD", record);
  auto builder = NewBuilder(std::make_unique<PipeBuilder>(), kExamples + "/worker.py --exit 5 extra",
                            false, nullptr, nullptr, nullptr).value();
  auto cmd = builder->GetCommand({}, TaggedInfo(), "hello");
  ASSERT_TRUE(cmd.ok());
  LaunchResult r = Launch(*cmd);
  EXPECT_EQ(r.ExitCode(), 5) << r.err.text() << r.output;
  // "5 bytes" is the length of "hello".
  EXPECT_EQ(r.output, "worker.py: 5 bytes, delivery tag 42\n");
  // The record is JSON: args keeps only "extra", which follows "--exit 5", and the routing key is
  // the one TaggedInfo gave.
  EXPECT_EQ(Python("import json,sys\n"
                   "e=json.loads(sys.stdin.read())\n"
                   "print(e['args'], e['body'], e['metadata']['delivery_info']['routing_key'],\n"
                   "      e['metadata']['properties']['application_headers'])\n",
                   ReadFile(record)),
            "['extra'] hello jobs None\n");
}

}  // namespace
}  // namespace skelvar::processing
