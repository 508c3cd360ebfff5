/*
 * Tests ProcessorImpl::Process, which turns each delivery into a command run through a Builder,
 * settles the message through an Acknowledger policy, and records exit-code counts and duration
 * histograms in a shared ProcessMetrics. Metrics hands one set of metric objects to every
 * processor it makes and reads them back. Messages and Shown turn captured service-log lines into
 * "level: message" strings, so the expected log sequence can be compared whole. FakeDelivery
 * records the settle calls made on it, such as "Ack" or "Nack(true)". The cases cover success,
 * failing commands, build failures, policy errors, stops, deadlines, exceptions, concurrency and
 * descriptor leaks.
 */
#include "processing/processor.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "common/strings.h"
#include "logging/logger.h"
#include "support/log_capture.h"
#include "test_support.h"

namespace skelvar::processing {
namespace {

using skelvar::testing::FakeDelivery;
using skelvar::testing::OpenFds;
using skelvar::testing::TempDir;
using skelvar::testing::WriteScript;

// The collector's metric objects, handed whole to every processor made here.
struct Metrics {
  // Every processor made through Make gets this same pointer, so their counts and observations all
  // land in one place.
  std::shared_ptr<ProcessMetrics> metrics = std::make_shared<ProcessMetrics>();
  prometheus::Histogram& process = metrics->ProcessDuration();
  prometheus::Histogram& message = metrics->MessageDuration();

  // Label value -> count, for every exit code counted so far.
  std::map<std::string, double> Counts() {
    std::map<std::string, double> out;
    for (const auto& family : metrics->ProcessCounter().Collect()) {
      // The first label holds the exit code, so the map reads, for example, {"3": 1}.
      for (const auto& m : family.metric) out[m.label.at(0).value] = m.counter.value;
    }
    return out;
  }
  // These read the number of observations and their summed seconds.
  static uint64_t Count(prometheus::Histogram& h) { return h.Collect().histogram.sample_count; }
  static double Sum(prometheus::Histogram& h) { return h.Collect().histogram.sample_sum; }

  // No timeout and no stop: the run ends when the child does.
  std::unique_ptr<ProcessorImpl> Make(std::unique_ptr<Builder> builder,
                                      std::unique_ptr<Acknowledger> ack) {
    // A zero timeout and a default stop_token mean no deadline and no stop.
    return Make(std::move(builder), std::move(ack), std::chrono::nanoseconds(0), {},
                std::make_shared<ExporterCounters>());
  }
  std::unique_ptr<ProcessorImpl> Make(std::unique_ptr<Builder> builder,
                                      std::unique_ptr<Acknowledger> ack,
                                      std::chrono::nanoseconds timeout, std::stop_token abort,
                                      std::shared_ptr<ExporterCounters> counters) {
    return std::make_unique<ProcessorImpl>(std::move(builder), std::move(ack), metrics, timeout,
                                           std::move(abort), std::move(counters));
  }
};

// The message of each captured line, in order, as "level: message".
std::vector<std::string> Messages(const skelvar::testing::CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    size_t lv = line.find("level=");
    size_t msg = line.find(" msg=");
    if (lv == std::string::npos || msg == std::string::npos) {
      out.push_back("unparsed: " + line);
      continue;
    }
    // The level runs from just after "level=" (6 characters) to the next space. The message starts
    // just after " msg=" (5 characters).
    std::string level = line.substr(lv + 6, line.find(' ', lv) - lv - 6);
    std::string text = line.substr(msg + 5);
    text.pop_back();  // the line feed
    out.push_back(level + ": " + text);
  }
  return out;
}

// How the plain service-log layout shows `message`.
std::string Shown(const std::string& level, const std::string& message) {
  // A message made only of letters, digits and "-._/@^+" is shown bare. Anything else, such as
  // "Processed!" with its '!', is shown through GoQuote.
  bool plain = std::all_of(message.begin(), message.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._/@^+", c) != nullptr;
  });
  return level + ": " + (plain ? message : GoQuote(message));
}

std::unique_ptr<Builder> Arguments(const std::string& command) {
  // Builds a processor input that runs `command` with the message given as arguments. The extra
  // builder options are off or null.
  return NewBuilder(std::make_unique<ArgumentBuilder>(), command, false, nullptr, nullptr, nullptr);
}

TEST(ProcessorTest, SuccessfulCommand) {
  Metrics m;
  skelvar::testing::CapturedLog logs;
  auto p = m.Make(Arguments("true"), std::make_unique<Default>(0));
  FakeDelivery d;
  d.body = "payload";
  EXPECT_FALSE(p->Process(d));
  EXPECT_EQ(d.calls, std::vector<std::string>{"Ack"});
  EXPECT_EQ(Messages(logs), (std::vector<std::string>{Shown("info", "Processing message..."),
                                                      Shown("info", "Processed!"),
                                                      Shown("info", "Process message...")}));
  EXPECT_EQ(m.Counts(), (std::map<std::string, double>{{"0", 1}}));
  EXPECT_EQ(Metrics::Count(m.process), 1u);
  EXPECT_GT(Metrics::Sum(m.process), 0.0);
  // Without a publication timestamp, no message age can be measured.
  EXPECT_EQ(Metrics::Count(m.message), 0u) << "no timestamp, no observation";
}

TEST(ProcessorTest, FailingCommandsLogTheirFailureAndCountTheirExitCode) {
  TempDir dir;
  // stdout and stderr are read as one output in write order, giving "out\nerr\nout2\n".
  WriteScript(dir / "exit3", "#!/bin/sh\necho out; echo err >&2; echo out2; exit 3\n");
  WriteScript(dir / "killed", "#!/bin/sh\nkill -KILL $$\n");
  struct Case {
    std::string command;
    std::string label;
    std::string error_line;
    std::string output;
  };
  // A killed child counts as -1. A missing or empty command counts as 1.
  const Case cases[] = {
      {dir / "exit3", "3", "Error: exit status 3\n", "out\nerr\nout2\n"},
      {dir / "killed", "-1", "Error: signal: killed\n", ""},
      {"no-such-worker-skelvar", "1",
       "Error: exec: \"no-such-worker-skelvar\": executable file not found in $PATH\n", ""},
      {" leading-blank", "1", "Error: exec: no command\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Metrics m;
    skelvar::testing::CapturedLog logs;
    auto p = m.Make(Arguments(c.command), std::make_unique<Default>(0));
    FakeDelivery d;
    EXPECT_FALSE(p->Process(d));
    EXPECT_EQ(d.calls, std::vector<std::string>{"Nack(true)"});
    EXPECT_EQ(Messages(logs),
              (std::vector<std::string>{
                  Shown("info", "Processing message..."),
                  Shown("info", "Failed. Check error log for details."),
                  Shown("error", c.error_line), Shown("error", "Failed: " + c.output),
                  Shown("info", "Processed!"), Shown("info", "Process message...")}));
    EXPECT_EQ(m.Counts(), (std::map<std::string, double>{{c.label, 1}}));
    EXPECT_EQ(Metrics::Count(m.process), 1u);
  }
}

TEST(ProcessorTest, ArgumentListTooLongCountsAsOne) {
  Metrics m;
  skelvar::testing::CapturedLog logs;
  auto p = m.Make(Arguments("true"), std::make_unique<Default>(5));
  FakeDelivery d;
  // Base64 turns 102400 bytes into about 136534, which is above 131072.
  d.body = std::string(100 * 1024, 'x');  // base64 grows it past the 128 KiB argument limit
  EXPECT_FALSE(p->Process(d));
  EXPECT_EQ(d.calls, std::vector<std::string>{"Nack(false)"});
  EXPECT_EQ(m.Counts(), (std::map<std::string, double>{{"1", 1}}));
  auto lines = Messages(logs);
  ASSERT_GE(lines.size(), 3u);
  // The first two lines are the start line and the failure notice, so the third carries the exec
  // error.
  EXPECT_NE(lines[2].find("argument list too long"), std::string::npos) << lines[2];
}

TEST(ProcessorTest, BuilderFailureRequeuesAndTouchesNothingElse) {
  Metrics m;
  skelvar::testing::CapturedLog logs;
  auto builder = std::make_unique<ArgumentBuilder>(/*Compressed=*/false, /*WithMetadata=*/true);
  auto p = m.Make(NewBuilder(std::move(builder), "true", false, nullptr, nullptr, nullptr),
                  std::make_unique<Strict>());
  FakeDelivery d;
  // A NaN header value makes marshalling the payload fail, as the expected text shows.
  d.props.Headers = queue::FieldTable{{"nan", std::nan("")}};
  // The returned error is the build error, not this settle error.
  d.settle_error = Error::New("channel closed");  // ignored as well
  Error err = p->Process(d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrorKind::kCreateCommand);
  EXPECT_EQ(err.text().rfind("failed to register a consumer: failed to marshall payload: ", 0), 0u)
      << err.text();
  EXPECT_EQ(d.calls, std::vector<std::string>{"Nack(true)"});
  EXPECT_TRUE(m.Counts().empty());
  EXPECT_EQ(Metrics::Count(m.process), 0u);
  // Nothing ran, so nothing was counted, timed or logged.
  EXPECT_TRUE(Messages(logs).empty());
}

TEST(ProcessorTest, StrictUnexpectedCodeIsAnAcknowledgmentErrorAfterTheMetrics) {
  TempDir dir;
  WriteScript(dir / "exit2", "#!/bin/sh\nexit 2\n");
  Metrics m;
  skelvar::testing::CapturedLog logs;
  auto p = m.Make(Arguments(dir / "exit2"), std::make_unique<Strict>());
  FakeDelivery d;
  Error err = p->Process(d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrorKind::kAcknowledgment);
  // The exit code is counted before the policy rejects it, and the policy's error is wrapped as
  // the cause.
  EXPECT_EQ(err.text(), "failed to aknowledge message: unexpected exit code 2");
  EXPECT_EQ(err.cause().text(), "unexpected exit code 2");
  EXPECT_EQ(d.calls, std::vector<std::string>{"Nack(true)"});
  EXPECT_EQ(m.Counts(), (std::map<std::string, double>{{"2", 1}}));
}

TEST(ProcessorTest, MessageDurationRunsFromThePublicationTimestamp) {
  Metrics m;
  skelvar::testing::CapturedLog logs;
  auto p = m.Make(Arguments("true"), std::make_unique<Default>(0));
  FakeDelivery d;
  // time() gives whole seconds. The lower bound of 9 leaves slack, and the upper bound allows the
  // run time plus one second.
  d.props.Timestamp = static_cast<int64_t>(::time(nullptr)) - 10;
  EXPECT_FALSE(p->Process(d));
  ASSERT_EQ(Metrics::Count(m.message), 1u);
  EXPECT_GE(Metrics::Sum(m.message), 9.0);
  EXPECT_LT(Metrics::Sum(m.message), 10.0 + 1.0 + Metrics::Sum(m.process));

  FakeDelivery future;
  future.props.Timestamp = static_cast<int64_t>(::time(nullptr)) + 100;
  EXPECT_FALSE(p->Process(future));
  ASSERT_EQ(Metrics::Count(m.message), 2u);
  // The two observations sum to about 10 + (-100) = -90.
  EXPECT_LT(Metrics::Sum(m.message), 0.0) << "a future timestamp gives a negative observation";
}

TEST(ProcessorTest, ConcurrentProcessorsShareTheMetrics) {
  Metrics m;
  skelvar::testing::CapturedLog logs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Even threads use the argument builder and thread 1 uses the pipe builder: 3 threads × 30
    // messages = 90 runs of exit code 0.
    threads.emplace_back([&m, t] {
      auto builder = t % 2 == 0 ? Arguments("true")
                                : NewBuilder(std::make_unique<PipeBuilder>(), "true", false,
                                             nullptr, nullptr, nullptr);
      auto p = m.Make(std::move(builder), std::make_unique<Default>(0));
      for (int i = 0; i < 30; ++i) {
        FakeDelivery d;
        d.body = "body";
        EXPECT_FALSE(p->Process(d));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Counts(), (std::map<std::string, double>{{"0", 90}}));
  EXPECT_EQ(Metrics::Count(m.process), 90u);
}

// A stop during the run returns the message without asking the policy and counts -1; a
// stop before it starts nothing; a deadline counts -1 and leaves the message to the policy.
TEST(ProcessorTest, StopsAndDeadlines) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string ran = dir / "ran";
  // The script marks the start by creating `ran`. exec makes sleep the child itself, so ending the
  // child ends the sleep.
  WriteScript(dir / "slow", "#!/bin/sh\ntouch " + ran + "\nexec sleep 60\n");
  enum class Stop { kNone, kBefore, kDuring };
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    Stop stop;
    std::vector<std::string> calls;
    std::map<std::string, double> counts;
    ErrorKind kind;  // kGeneric: no error
    bool started;
    // The exporter's own counts: executions aborted by timeout and by the stop.
    uint64_t timeouts = 0, stops = 0;
  };
  const Case cases[] = {
      {"stop during the run",
       0s,
       Stop::kDuring,
       {"Nack(true)"},
       {{"-1", 1}},
       ErrorKind::kExecutionAborted,
       true,
       0,
       1},
      // No execution ended: none was started.
      {"stop before the run",
       0s,
       Stop::kBefore,
       {"Nack(true)"},
       {},
       ErrorKind::kExecutionAborted,
       false,
       0,
       0},
      {"deadline",
       300ms,
       Stop::kNone,
       {"Reject(false)"},
       {{"-1", 1}},
       ErrorKind::kGeneric,
       true,
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(ran.c_str());
    Metrics m;
    skelvar::testing::CapturedLog logs;
    // The policy would reject -1 without requeueing: a stopped run must not reach it.
    std::stop_source stop;
    auto counters = std::make_shared<ExporterCounters>();
    auto p = m.Make(Arguments(dir / "slow"), std::make_unique<Default>(3), c.timeout,
                    stop.get_token(), counters);
    // The stop is already requested before Process is called.
    if (c.stop == Stop::kBefore) stop.request_stop();
    std::jthread stopper;
    if (c.stop == Stop::kDuring) {
      // The jthread joins when `stopper` goes out of scope at the end of the iteration.
      stopper = std::jthread([&stop] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
    }
    FakeDelivery d;
    // The delivery tag appears in the abort error's text.
    d.info.DeliveryTag = 42;
    Error err = p->Process(d);
    if (c.kind == ErrorKind::kGeneric) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.kind(), c.kind) << err.text();
      EXPECT_EQ(err.text(), "execution aborted: message (delivery tag 42) returned to the queue");
    }
    EXPECT_EQ(d.calls, c.calls);
    EXPECT_EQ(m.Counts(), c.counts);
    EXPECT_EQ(testing::FileExists(ran), c.started);
    // Index 0 counts aborts by timeout and index 1 counts aborts by the stop.
    EXPECT_EQ(counters->executions_aborted()[0].load(), c.timeouts);
    EXPECT_EQ(counters->executions_aborted()[1].load(), c.stops);
    // In every case the gauge of running executions is back to zero.
    EXPECT_EQ(counters->executions_running().load(), 0);
  }
}

// Whatever throws inside Process is caught, logged with the step and the message, and the
// message is settled as one whose command could not be built.
TEST(ProcessorTest, ExceptionsAreCaughtAndTheMessageRequeued) {
  struct ThrowingBuilder : BuilderBase {
    Result<Command> GetCommand(const queue::Properties&, const queue::Info&,
                               std::string_view) override {
      throw std::bad_alloc();
    }
  };
  struct ThrowingAck : Acknowledger {
    Error Ack(queue::Delivery&, int) override { throw std::runtime_error("policy exploded"); }
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ProcessorImpl>(Metrics&)> make;
    std::string step;
    std::string what;
    std::map<std::string, double> counts;
  };
  const Case cases[] = {
      {"builder",
       [](Metrics& m) {
         return m.Make(NewBuilder(std::make_unique<ThrowingBuilder>(), "true", false, nullptr,
                                  nullptr, nullptr),
                       std::make_unique<Default>(0));
       },
       "building the command",
       "std::bad_alloc",
       {}},
      {"policy",
       [](Metrics& m) { return m.Make(Arguments("true"), std::make_unique<ThrowingAck>()); },
       "settling the message",
       "policy exploded",
       {{"0", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m;
    skelvar::testing::CapturedLog logs;
    auto p = c.make(m);
    FakeDelivery d;
    d.info.DeliveryTag = 7;
    d.props.MessageID = "m-1";
    Error err = p->Process(d);
    EXPECT_EQ(err.kind(), ErrorKind::kCreateCommand);
    EXPECT_EQ(err.text(),
              "failed to register a consumer: unexpected failure while " + c.step + ": " + c.what);
    // The last settle call is checked, since the policy case may have made earlier calls.
    EXPECT_EQ(d.calls.back(), "Nack(true)");
    EXPECT_EQ(m.Counts(), c.counts);
    EXPECT_EQ(Messages(logs).back(),
              Shown("error", "Unexpected failure while " + c.step +
                                 " for message (delivery tag 7, message id \"m-1\"): " + c.what));
    // The processor stays usable.
    FakeDelivery next;
    (void)p->Process(next);
    // A following message is still settled one way or another.
    EXPECT_FALSE(next.calls.empty());
  }
}

TEST(ProcessorTest, RepeatedMessagesLeakNoDescriptor) {
  Metrics m;
  size_t lines = 0;
  // The log lines are only counted, not kept.
  log::SetOutputForTesting([&lines](std::string_view) { ++lines; });
  auto arguments = m.Make(Arguments("/bin/true"), std::make_unique<Default>(0));
  auto pipe = m.Make(
      NewBuilder(std::make_unique<PipeBuilder>(), "/bin/true", false, nullptr, nullptr, nullptr),
      std::make_unique<Default>(0));
  // A leak of even one descriptor per message shows after the first; a few hundred
  // messages cover both builders and the failure path many times over.
  constexpr int kMessages = 400;
  const auto before = OpenFds();
  int failures = 0;
  for (int i = 0; i < kMessages; ++i) {
    FakeDelivery d;
    d.body = "message " + std::to_string(i);
    // The indices 99, 199, 299 and 399 are all odd, so each NaN header goes to the pipe processor.
    if (i % 100 == 99) d.props.Headers = queue::FieldTable{{"x", std::nan("")}};
    Error err = (i % 2 == 0 ? arguments : pipe)->Process(d);
    if (err) ++failures;
  }
  log::SetOutputForTesting(nullptr);
  EXPECT_EQ(OpenFds(), before);
  EXPECT_EQ(failures, kMessages / 100) << "only the pipe messages with a NaN header fail to build";
  EXPECT_EQ(m.Counts(), (std::map<std::string, double>{{"0", kMessages - kMessages / 100}}));
  // Each of the 396 successful messages logs three lines, which is 1188 and above 400 × 29 / 10 =
  // 1160.
  EXPECT_GT(lines, kMessages * 29u / 10);
}

}  // namespace
}  // namespace skelvar::processing
