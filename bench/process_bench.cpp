// Per-message cost of ProcessorImpl::Process, which starts its child with our own spawn
// path (a vfork-style clone that sets the parent-death signal and reports the child's
// group to the guard), against the floor it stands on: a bare posix_spawn + waitpid of the
// same program. All of them run in this one process, one call of each in turn, so that a
// load change on the machine hits them alike; the median per-call time of each is compared.
//
// The service log's three lines per message are formatted as the service formats them
// once its log is set up (the line layout of a log with a file), and dropped there: the
// writes to standard output and the file are not part of the figures.
//
// The argument-mode run is also measured as the service runs it with `exporter_metrics`
// on: its counts go to the counters a scrape renders, while a second thread renders them
// as scrapes would, every millisecond; the ratio to the same processor without counters,
// in the same run with the same thread beside it, is the key's cost per message
// (goal <= 1.02).
//
//   process_bench [messages]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/fd_limit.h"
#include "logging/file_rotator.h"
#include "logging/logger.h"
#include "metrics/exporter_self.h"
#include "processing/child_guard.h"
#include "processing/processor.h"
#include "processing/spawn.h"

extern char** environ;

namespace {

using namespace skelvar;
using Clock = std::chrono::steady_clock;

class BenchDelivery : public queue::Delivery {
 public:
  explicit BenchDelivery(std::string body) : body_(std::move(body)) {}
  Error Ack() override { return Error(); }
  std::string_view Body() const override { return body_; }
  queue::Info Info() const override {
    queue::Info info;
    info.ConsumerTag = "ctag-bench";
    info.DeliveryTag = ++tag_;
    return info;
  }
  Error Nack(bool) override { return Error(); }
  queue::Properties Properties() const override {
    queue::Properties p;
    p.ContentType = "application/octet-stream";
    return p;
  }
  Error Reject(bool) override { return Error(); }

 private:
  std::string body_;
  mutable uint64_t tag_ = 0;
};

// The floor: spawn and reap, nothing else. `payload` is the one argument argument mode
// passes; it matters, because coreutils' true with one argument initializes its locale.
void BareSpawn(const char* payload) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, const_cast<char*>(payload), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
}

// Our spawn path alone, set up as the launcher sets it up (descriptors 0..2 from copies
// above 3, the original descriptor limit, the guard), against the same floor.
void OwnSpawn(const char* payload, int null_fd) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, const_cast<char*>(payload), nullptr};
  processing::SpawnRequest request;
  request.path = "/bin/true";
  request.argv = argv;
  request.envp = environ;
  request.fds = {null_fd, null_fd, null_fd, -1};
  if (std::optional<OpenFileLimits> limits = RaisedOpenFileLimits()) {
    request.nofile_soft = limits->original_soft;
  }
  const processing::GuardTicket guard = processing::TakeGuardTicket();
  request.guard_fd = guard.fd;
  Result<pid_t> pid = processing::SpawnChild(request);
  if (!pid.ok()) std::abort();
  processing::WatchChildGroup(guard, *pid);
  int status;
  while (waitpid(*pid, &status, 0) < 0) {
  }
  processing::ForgetChildGroup(guard.fd, *pid);
}

double Micros(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (messages <= 0 || messages > 100000) {
    std::fprintf(stderr, "usage: process_bench [messages <= 100000]\n");
    return 2;
  }
  // The service log is part of the cost (three lines per message) but not its terminal,
  // nor its file: the lines reach the sink before either, so the file is never opened.
  log::SetOutputForTesting([](std::string_view) {});
  log::Init(log::FileRotator::NewFileRotator("process_bench.log", int64_t{1} << 40,
                                             std::chrono::hours(24)),
            "info");
  // As the service runs: the descriptor limit raised (children get the original back) and
  // every run bounded by a timeout and a stop token.
  (void)RaiseOpenFileLimit();
  if (Error err = processing::StartChildGuard()) {
    std::fprintf(stderr, "child guard: %s\n", err.text().c_str());
    return 1;
  }
  std::stop_source stop;

  auto metrics = std::make_shared<processing::ProcessMetrics>();
  auto make_processor = [&](std::unique_ptr<processing::Builder> b,
                            std::shared_ptr<ExporterCounters> counters) {
    return processing::ProcessorImpl(
        processing::NewBuilder(std::move(b), "/bin/true", false, nullptr, nullptr, nullptr),
        std::make_unique<processing::Default>(0), metrics, std::chrono::minutes(5),
        stop.get_token(), std::move(counters));
  };
  // Only arg_scraped's counters are read while it runs (by the scraper below).
  auto counters = std::make_shared<ExporterCounters>();
  processing::ProcessorImpl arg_mode = make_processor(
      std::make_unique<processing::ArgumentBuilder>(), std::make_shared<ExporterCounters>());
  processing::ProcessorImpl pipe_mode = make_processor(std::make_unique<processing::PipeBuilder>(),
                                                       std::make_shared<ExporterCounters>());
  processing::ProcessorImpl arg_scraped =
      make_processor(std::make_unique<processing::ArgumentBuilder>(), counters);
  BenchDelivery arg_delivery("a short message body");
  BenchDelivery pipe_delivery(std::string(1024, 'p'));

  const std::string payload = Base64Encode(arg_delivery.Body());
  const int null_fd = ::fcntl(::open("/dev/null", O_RDWR | O_CLOEXEC), F_DUPFD_CLOEXEC, 4);
  std::vector<double> bare, bare_arg, own, arg, pipe;
  for (int i = 0; i < messages; ++i) {
    bare.push_back(Micros([] { BareSpawn(nullptr); }));
    pipe.push_back(Micros([&] { (void)pipe_mode.Process(pipe_delivery); }));
    bare_arg.push_back(Micros([&] { BareSpawn(payload.c_str()); }));
    own.push_back(Micros([&] { OwnSpawn(payload.c_str(), null_fd); }));
    arg.push_back(Micros([&] { (void)arg_mode.Process(arg_delivery); }));
  }
  // The key's cost, in a second run: a thread in the process, even one that sleeps, changes
  // what a spawn costs, so the runs above have none and here both sides have the reader.
  std::vector<double> threaded_bare_arg, threaded_own, arg_off, scraped;
  {
    std::jthread scraper([counters](std::stop_token done) {
      while (!done.stop_requested()) {
        std::vector<prometheus::MetricFamily> sink;
        metrics::AppendCounterFamilies(*counters, "bench", sink);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (int i = 0; i < messages; ++i) {
      threaded_bare_arg.push_back(Micros([&] { BareSpawn(payload.c_str()); }));
      threaded_own.push_back(Micros([&] { OwnSpawn(payload.c_str(), null_fd); }));
      arg_off.push_back(Micros([&] { (void)arg_mode.Process(arg_delivery); }));
      scraped.push_back(Micros([&] { (void)arg_scraped.Process(arg_delivery); }));
    }
  }
  double b = Median(bare), ba = Median(bare_arg), o = Median(own), a = Median(arg),
         p = Median(pipe), tba = Median(threaded_bare_arg), to = Median(threaded_own),
         off = Median(arg_off), sc = Median(scraped);
  std::printf("%d messages of each kind, interleaved (median per call)\n", messages);
  std::printf("bare posix_spawn+waitpid /bin/true         : %8.1f us/message\n", b);
  std::printf("bare posix_spawn+waitpid /bin/true PAYLOAD : %8.1f us/message\n", ba);
  std::printf("SpawnChild+waitpid /bin/true PAYLOAD       : %8.1f us/message  ratio %.3f\n", o,
              o / ba);
  std::printf(
      "Process, argument mode (vs bare PAYLOAD)   : %8.1f us/message  ratio %.3f (goal <= 1.05)\n",
      a, a / ba);
  std::printf(
      "Process, pipe mode, 1 KiB body (vs bare)   : %8.1f us/message  ratio %.3f (goal <= 1.10)\n",
      p, p / b);
  std::printf("with a second thread in the process:\n");
  std::printf("  bare posix_spawn+waitpid /bin/true PAYLOAD : %8.1f us/message\n", tba);
  std::printf("  SpawnChild+waitpid /bin/true PAYLOAD       : %8.1f us/message  ratio %.3f\n", to,
              to / tba);
  std::printf("  Process, argument mode (vs bare PAYLOAD)   : %8.1f us/message  ratio %.3f\n", off,
              off / tba);
  std::printf(
      "  Process, argument mode, exporter_metrics on: %8.1f us/message  ratio %.3f to off (goal <= "
      "1.02)\n",
      sc, sc / off);
  log::ResetForTesting();
  log::SetOutputForTesting(nullptr);
  return 0;
}
