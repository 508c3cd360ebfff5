// Cost of reading the consumer configuration: the example file, and the same text
// repeated 10 and 100 times to show the cost grows linearly with the text. The baseline
// is the cheapest pass over the same bytes that still looks at every line (a plain split
// on newlines), run in the same process; the table gives the ratio ours / baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "consumer_config/config.h"

namespace {

std::string Example(int copies) {
  static const std::string kOnce = [] {
    std::ifstream in(SKELVAR_SOURCE_DIR "/examples/consumer.conf", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  std::string text;
  for (int i = 0; i < copies; ++i) text += kOnce;
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string text = Example(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = skelvar::consumer_config::CreateFromString(text);
    if (!result.ok()) {
      state.SkipWithError(result.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LineSplit(benchmark::State& state) {
  const std::string text = Example(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      lines.push_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Parse)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_LineSplit)->Arg(1)->Arg(10)->Arg(100);

// Keeps the console output and remembers each run's CPU time per iteration: on a shared
// machine the wall time mostly measures the other processes.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      ns[run.benchmark_name()] = run.GetAdjustedCPUTime() *
                                 benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                 benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  const size_t example_bytes = Example(1).size();
  std::printf("\n%-7s %10s %14s %14s %12s %8s\n", "copies", "bytes", "parse cpu ns", "split cpu ns",
              "parse ns/B", "ratio");
  double per_byte_1 = 0;
  for (int copies : {1, 10, 100}) {
    const std::string suffix = "/" + std::to_string(copies);
    auto parse = recorder.ns.find("BM_Parse" + suffix);
    auto split = recorder.ns.find("BM_LineSplit" + suffix);
    if (parse == recorder.ns.end() || split == recorder.ns.end()) continue;
    const double bytes = static_cast<double>(example_bytes * static_cast<size_t>(copies));
    const double per_byte = parse->second / bytes;
    if (copies == 1) per_byte_1 = per_byte;
    std::printf("%-7d %10.0f %14.0f %14.0f %12.2f %8.1f\n", copies, bytes, parse->second,
                split->second, per_byte, parse->second / split->second);
  }
  if (per_byte_1 > 0) {
    auto p100 = recorder.ns.find("BM_Parse/100");
    if (p100 != recorder.ns.end()) {
      std::printf("linearity: time per byte at 100 copies / at 1 copy = %.2f (1.00 = linear)\n",
                  p100->second / (100.0 * static_cast<double>(example_bytes)) / per_byte_1);
    }
  }
  return 0;
}
