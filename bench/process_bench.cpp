// Per-message cost of processor::Process against the floor it stands on: a bare
// posix_spawn + waitpid of the same program. Both run in this one process, interleaved in
// rounds, and the median per-message time of each is compared.
//
//   process_bench [messages-per-round] [rounds]
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "logging/logger.h"
#include "processing/processor.h"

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

void BareSpawn() {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
}

double MicrosPerCall(const std::function<void()>& fn, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int perRound = argc > 1 ? std::atoi(argv[1]) : 300;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (perRound <= 0 || perRound > 100000 || rounds <= 0 || rounds > 100) {
    std::fprintf(stderr, "usage: process_bench [messages-per-round <= 100000] [rounds <= 100]\n");
    return 2;
  }
  // The service log is part of the cost (three lines per message) but not its terminal.
  log::SetOutputForTesting([](std::string_view) {});

  prometheus::Registry registry;
  auto& counter = prometheus::BuildCounter().Name("skelvar_process_total").Register(registry);
  auto& histograms = prometheus::BuildHistogram().Name("skelvar_bench_seconds").Register(registry);
  prometheus::Histogram::BucketBoundaries buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                  0.5,   1,    2.5,   5,    10};
  auto& process = histograms.Add({{"h", "process"}}, buckets);
  auto& message = histograms.Add({{"h", "message"}}, buckets);

  auto makeProcessor = [&](std::unique_ptr<processing::Builder> b) {
    auto built = processing::NewBuilder(std::move(b), "/bin/true", false, nullptr, nullptr,
                                        nullptr);
    return processing::processor(std::move(built).value(),
                                 std::make_unique<processing::Default>(0), counter, process,
                                 message);
  };
  processing::processor argMode = makeProcessor(std::make_unique<processing::ArgumentBuilder>());
  processing::processor pipeMode = makeProcessor(std::make_unique<processing::PipeBuilder>());
  BenchDelivery argDelivery("a short message body");
  BenchDelivery pipeDelivery(std::string(1024, 'p'));

  std::vector<double> bare, arg, pipe;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(MicrosPerCall(BareSpawn, perRound));
    arg.push_back(MicrosPerCall([&] { (void)argMode.Process(argDelivery); }, perRound));
    pipe.push_back(MicrosPerCall([&] { (void)pipeMode.Process(pipeDelivery); }, perRound));
  }
  double b = Median(bare), a = Median(arg), p = Median(pipe);
  std::printf("messages per round %d, rounds %d (median of rounds)\n", perRound, rounds);
  std::printf("bare posix_spawn+waitpid /bin/true : %8.1f us/message\n", b);
  std::printf("Process, argument mode             : %8.1f us/message  ratio %.3f (goal <= 1.10)\n",
              a, a / b);
  std::printf("Process, pipe mode, 1 KiB body     : %8.1f us/message  ratio %.3f (goal <= 1.20)\n",
              p, p / b);
  log::SetOutputForTesting(nullptr);
  return 0;
}
