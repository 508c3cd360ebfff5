// The example workers shipped in examples/ (worker.sh, worker.py) against the real
// builders and launcher.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "processing/builder.h"
#include "processing/launcher.h"
#include "processing/test_support.h"

namespace skelvar::processing {
namespace {

using skelvar::testing::FileExists;
using skelvar::testing::Python;
using skelvar::testing::ReadFile;
using skelvar::testing::TempDir;
using skelvar::testing::WriteScript;

const std::string kExamples = std::string(SKELVAR_SOURCE_DIR) + "/examples";

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

queue::Info TaggedInfo() {
  queue::Info info;
  info.DeliveryTag = 42;
  info.RoutingKey = "jobs";
  return info;
}

TEST(ExampleWorkersTest, ShellWorkerDecodesEveryArgumentMode) {
  TempDir dir;
  const std::string body = "caf\xc3\xa9 <1>";
  for (bool metadata : {false, true}) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "metadata=" << metadata << " compressed=" << compressed);
      std::string record = dir / "record";
      ::unlink(record.c_str());
      ScopedEnv rec("WORKER_RECORD", record);
      ScopedEnv comp("WORKER_COMPRESSED", compressed ? "1" : "0");
      ScopedEnv code("WORKER_EXIT", "4");
      auto builder = NewBuilder(std::make_unique<ArgumentBuilder>(compressed, metadata),
                                kExamples + "/worker.sh", false, nullptr, nullptr, nullptr);
      auto cmd = builder->GetCommand({}, TaggedInfo(), body);
      ASSERT_TRUE(cmd.ok());
      LaunchResult r = Launch(*cmd);
      EXPECT_EQ(r.ExitCode(), 4) << r.err.text() << r.output;
      std::string want = metadata ? PayloadEnvelope({}, TaggedInfo(), body).value() : body;
      EXPECT_EQ(ReadFile(record), want + "\n");
    }
  }
  auto fixed = NewBuilder(std::make_unique<ArgumentBuilder>(), kExamples + "/worker.sh --exit 6",
                          false, nullptr, nullptr, nullptr);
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
  for (const Case& c : {Case{"1", false, "job 7 exit=2", 2}, Case{"1", true, "job 7 exit=3", 3},
                        Case{"1", false, "exit=0", 0}, Case{"1", false, "no code here", 6},
                        Case{"0", false, "job 7 exit=2", 6}}) {
    SCOPED_TRACE(::testing::Message() << c.from_body << " " << c.metadata << " " << c.body);
    ScopedEnv from("WORKER_EXIT_FROM_BODY", c.from_body);
    auto builder = NewBuilder(std::make_unique<ArgumentBuilder>(false, c.metadata),
                              kExamples + "/worker.sh --exit 6", false, nullptr, nullptr, nullptr);
    auto cmd = builder->GetCommand({}, TaggedInfo(), c.body);
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(Launch(*cmd).ExitCode(), c.want);
  }
}

TEST(ExampleWorkersTest, PythonWorkerReadsBodyAndMetadata) {
  TempDir dir;
  std::string record = dir / "record";
  ScopedEnv rec("WORKER_RECORD", record);
  auto builder =
      NewBuilder(std::make_unique<PipeBuilder>(), kExamples + "/worker.py --exit 5 extra", false,
                 nullptr, nullptr, nullptr);
  auto cmd = builder->GetCommand({}, TaggedInfo(), "hello");
  ASSERT_TRUE(cmd.ok());
  LaunchResult r = Launch(*cmd);
  EXPECT_EQ(r.ExitCode(), 5) << r.err.text() << r.output;
  EXPECT_EQ(r.output, "worker.py: 5 bytes, delivery tag 42\n");
  EXPECT_EQ(Python("import json,sys\n"
                   "e=json.loads(sys.stdin.read())\n"
                   "print(e['args'], e['body'], e['metadata']['delivery_info']['routing_key'],\n"
                   "      e['metadata']['properties']['application_headers'])\n",
                   ReadFile(record)),
            "['extra'] hello jobs None\n");
}

// Both workers as the exporter starts them: the shell one in argument mode with the
// envelope, the Python one in pipe mode. `holder` plays a run of the same message in
// another cycle: it takes the worker's state lock (state file $1), creates $3, and when $4
// exists records the id $2 as done and lets go.
struct IdempotentWorker {
  const char* name;
  bool pipe;
  std::string holder;
};

std::vector<IdempotentWorker> IdempotentWorkers() {
  return {
      {"worker.sh", false,
       "exec 9>>\"$1\"; flock 9; : >\"$3\"; while [ ! -e \"$4\" ]; do sleep 0.02; done;"
       " echo \"$2\" >>\"$1\""},
      {"worker.py", true,
       "python3 -c 'import os, sqlite3, sys, time\n"
       "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
       "db.execute(\"CREATE TABLE IF NOT EXISTS done"
       " (message_id TEXT PRIMARY KEY, done_at REAL NOT NULL)\")\n"
       "db.execute(\"BEGIN IMMEDIATE\")\n"
       "db.execute(\"INSERT INTO done VALUES (?, ?)\", (sys.argv[2], time.time()))\n"
       "open(sys.argv[3], \"w\").close()\n"
       "while not os.path.exists(sys.argv[4]): time.sleep(0.02)\n"
       "db.execute(\"COMMIT\")' \"$@\""},
  };
}

LaunchResult RunWorker(const IdempotentWorker& w, const std::string& id, bool redelivered,
                       const std::string& exit_code) {
  ScopedEnv code("WORKER_EXIT", exit_code);
  std::unique_ptr<Builder> kind;
  if (w.pipe) {
    kind = std::make_unique<PipeBuilder>();
  } else {
    kind = std::make_unique<ArgumentBuilder>(/*Compressed=*/false, /*WithMetadata=*/true);
  }
  auto builder =
      NewBuilder(std::move(kind), kExamples + "/" + w.name, false, nullptr, nullptr, nullptr);
  queue::Properties props;
  props.MessageID = id;
  queue::Info info = TaggedInfo();
  info.Redelivered = redelivered;
  auto cmd = builder->GetCommand(props, info, "job body");
  if (!cmd.ok()) return LaunchResult{};
  return Launch(*cmd);
}

size_t Lines(const std::string& path) {
  std::string text = ReadFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A message id runs until a run of it succeeds, and never after; messages without an id
// run every time. The record file counts the runs (the workers' "work").
TEST(ExampleWorkersTest, AMessageIdRunsUntilItSucceedsAndNeverAfter) {
  struct Step {
    std::string id;
    bool redelivered;
    std::string exit_code;
    int want_code;
    size_t want_runs;
    std::string want_output;
  };
  const std::vector<Step> steps = {
      {"job-1", false, "4", 4, 1, ""},
      {"job-1", true, "0", 0, 2, "message job-1 is redelivered and not done yet: running it"},
      {"job-1", true, "0", 0, 2,
       "message job-1 was done before; acknowledging it without running it again"},
      {"job-1", false, "5", 0, 2, "was done before"},
      {"job-2 \"quoted\" \\", false, "0", 0, 3, ""},
      {"job-2 \"quoted\" \\", true, "0", 0, 3, "was done before"},
      {"", false, "0", 0, 4, ""},
      {"", true, "0", 0, 5, ""},
  };
  for (const IdempotentWorker& w : IdempotentWorkers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    ScopedEnv state("WORKER_STATE", dir / "state");
    ScopedEnv record("WORKER_RECORD", dir / "record");
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i << " id " << s.id);
      LaunchResult r = RunWorker(w, s.id, s.redelivered, s.exit_code);
      EXPECT_EQ(r.ExitCode(), s.want_code) << r.err.text() << r.output;
      EXPECT_EQ(Lines(dir / "record"), s.want_runs);
      EXPECT_NE(r.output.find(s.want_output), std::string::npos) << r.output;
    }
  }
}

// A copy of a message that arrives while another consume cycle still runs it waits for
// that run and then finds the id done, instead of checking before the first run records it.
TEST(ExampleWorkersTest, ACopyArrivingMidRunWaitsAndIsNotRunAgain) {
  for (const IdempotentWorker& w : IdempotentWorkers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    ScopedEnv state("WORKER_STATE", dir / "state");
    ScopedEnv record("WORKER_RECORD", dir / "record");
    Command hold;
    hold.path = "/bin/sh";
    hold.args = {"-c", w.holder, "holder", dir / "state", "job-7", dir / "locked", dir / "release"};
    hold.env = ExecutableEnvironment();
    LaunchResult held;
    std::atomic<bool> holder_ended{false};
    std::thread holder([&] {
      held = Launch(hold);
      holder_ended = true;
    });
    while (!FileExists(dir / "locked") && !holder_ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LaunchResult copy;
    std::thread worker([&] { copy = RunWorker(w, "job-7", true, "0"); });
    // Time for a worker that checks before it locks to get it wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteScript(dir / "release", "");
    worker.join();
    holder.join();
    EXPECT_EQ(held.ExitCode(), 0) << held.err.text() << held.output;
    EXPECT_EQ(copy.ExitCode(), 0) << copy.err.text() << copy.output;
    EXPECT_NE(copy.output.find("was done before"), std::string::npos) << copy.output;
    EXPECT_FALSE(FileExists(dir / "record")) << ReadFile(dir / "record");
  }
}

}  // namespace
}  // namespace skelvar::processing
