// Built exporters on a three-node RabbitMQ cluster (tests/support starts it), each given
// every node's URL and scraped every CLUSTER_BENCH_INTERVAL_MS (100) from a thread of its
// own, in pipe mode with a worker that only records the body and the redelivered flag, on
// one quorum queue (prefetch CLUSTER_BENCH_PREFETCH, 50).
//
//   cluster_bench scale [messages]    a backlog (3000) drained by 1, 2 and 3 exporters.
//       Prints, per round, the aggregate messages per second from the first scrape to the
//       last message's run, the load average at the start and the CPU the round cost the
//       exporters with their workers and the broker nodes; then each count's mean rate and
//       its ratio to one exporter. Rounds run 1, 2, 3, 3, 2, 1 so that a drift in the
//       machine's load touches every count alike.
//   cluster_bench faults [messages]   three exporters drain a backlog (3000) while, each
//       once a further fifth has run: one exporter is killed with SIGKILL and started
//       again, the node leading the queue stops its application (stop_app), and starts it
//       again. Prints messages lost, run twice, and run twice without the redelivered flag.
//
// The status is 0 when the measurement ran, whatever the figures.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "integration/cluster_support.h"
#include "integration/e2e_support.h"
#include "support/rabbitmq_cluster.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using skelvar::e2e::Exporter;
using skelvar::e2e::ExporterOptions;
using skelvar::testing::RabbitMqCluster;
using skelvar::testing::TempDir;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// CPU seconds of `pid`, with those of its children it has reaped (the exporters wait for
// their workers, so a worker's time is counted once it has ended).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // Fields 14 to 17 of stat(5): utime, stime, cutime, cstime; f[0] is field 3.
  double ticks = 0;
  for (int i = 11; i <= 14 && i < static_cast<int>(f.size()); ++i) ticks += std::stod(f[i]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double BrokerCpu(const RabbitMqCluster& cluster) {
  double total = 0;
  for (int i = 0; i < RabbitMqCluster::kNodes; ++i) {
    std::ifstream in(cluster.node(i).dir() + "/rabbitmq.pid");
    pid_t pid = 0;
    if (in >> pid) total += CpuSeconds(pid);
  }
  return total;
}

// A quorum queue with a backlog of numbered messages and the exporters that work it.
class Backlog {
 public:
  Backlog(RabbitMqCluster& cluster, const std::string& queue, int prefetch)
      : cluster_(cluster), queue_(queue), record_(work_.path() + "/record.txt") {
    std::string worker = work_.Write("worker.sh", skelvar::e2e::kRunRecordingWorker);
    ::chmod(worker.c_str(), 0755);
    cluster.Live().DeleteQueue(queue);
    options_.url = cluster.Uris();
    options_.queue = queue;
    options_.executable = worker;
    options_.pipe = true;
    options_.consumer_conf = "[RabbitMq]\nQueue = " + queue +
                             "\n[Prefetch]\nCount = " + std::to_string(prefetch) +
                             "\n[QueueSettings]\nDurable = true\nQueueType = quorum\n";
    options_.env["RUN_RECORD"] = record_;
  }
  ~Backlog() { cluster_.Live().DeleteQueue(queue_); }

  // Starts exporter i (again, when it was there before); false when it is not ready.
  bool StartExporter(size_t i) {
    if (i >= exporters_.size()) {
      dirs_.resize(i + 1);
      exporters_.resize(i + 1);
    }
    exporters_[i].reset();
    dirs_[i] = std::make_unique<TempDir>();
    exporters_[i] = std::make_unique<Exporter>(*dirs_[i], options_);
    if (exporters_[i]->ready()) return true;
    std::fprintf(stderr, "exporter not ready: %s\n", exporters_[i]->Output().c_str());
    return false;
  }
  Exporter& exporter(size_t i) { return *exporters_[i]; }
  size_t exporters() const { return exporters_.size(); }

  // Lets the first exporter declare the queue, as in production, then publishes 1..messages.
  bool Fill(int messages) {
    if (!skelvar::e2e::WaitUntil(30s, [&] {
          exporters_[0]->Scrape();
          return cluster_.Live().MessageCount(queue_).ok();
        })) {
      std::fprintf(stderr, "the queue was not declared: %s\n", exporters_[0]->Output().c_str());
      return false;
    }
    std::vector<std::string> bodies;
    for (int i = 1; i <= messages; ++i) bodies.push_back(std::to_string(i));
    if (skelvar::Error e = cluster_.Live().PublishAll({"", queue_}, bodies)) {
      std::fprintf(stderr, "publish: %s\n", e.text().c_str());
      return false;
    }
    return true;
  }

  // The runs recorded so far: body -> redelivered flag of each run, in order. A run that
  // got no body (a worker whose exporter was killed before it wrote one) counts in
  // *bodiless.
  struct Run {
    size_t line;  // in the record
    bool redelivered;
  };
  std::map<int, std::vector<Run>> Runs(int* bodiless = nullptr) const {
    std::map<int, std::vector<Run>> out;
    std::ifstream in(record_);
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      std::istringstream fields(line);
      std::string kind;
      int body = 0, again = 0;
      if (fields >> kind >> body >> again) {
        out[body].push_back({n, again == 1});
      } else if (bodiless != nullptr) {
        ++*bodiless;
      }
    }
    return out;
  }
  size_t Ran() const { return Runs().size(); }
  // Lines in the record so far.
  size_t RecordLines() const {
    std::ifstream in(record_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  const std::string& queue() const { return queue_; }

 private:
  RabbitMqCluster& cluster_;
  TempDir work_;
  std::string queue_;
  std::string record_;
  ExporterOptions options_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::vector<std::unique_ptr<Exporter>> exporters_;
};

struct Round {
  double rate = 0;
  double exporter_cpu = 0;
  double broker_cpu = 0;
  double seconds = 0;
};

// Drains `messages` with `count` exporters; nullopt (with the reason printed) on failure.
std::optional<Round> Drain(RabbitMqCluster& cluster, int count, int messages, int prefetch,
                           std::chrono::milliseconds interval, int round) {
  Backlog backlog(cluster, "bench.scale." + std::to_string(round), prefetch);
  for (int i = 0; i < count; ++i) {
    if (!backlog.StartExporter(static_cast<size_t>(i))) return std::nullopt;
  }
  if (!backlog.Fill(messages)) return std::nullopt;

  Round r;
  double exporter_cpu = 0;
  for (int i = 0; i < count; ++i) exporter_cpu -= CpuSeconds(backlog.exporter(i).pid());
  double broker_cpu = BrokerCpu(cluster);
  auto start = Clock::now();
  {
    skelvar::e2e::ScrapeLoops scrapers([&](size_t i) -> Exporter& { return backlog.exporter(i); },
                                       backlog.exporters(), interval);
    bool drained = skelvar::e2e::WaitUntil(
        600s, [&] { return backlog.Ran() >= static_cast<size_t>(messages); });
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!drained) {
      std::fprintf(stderr, "not drained: %zu of %d ran\n", backlog.Ran(), messages);
      return std::nullopt;
    }
  }
  r.broker_cpu = BrokerCpu(cluster) - broker_cpu;
  for (int i = 0; i < count; ++i) exporter_cpu += CpuSeconds(backlog.exporter(i).pid());
  r.exporter_cpu = exporter_cpu;
  r.rate = messages / r.seconds;
  return r;
}

int Scale(RabbitMqCluster& cluster, int messages, int prefetch,
          std::chrono::milliseconds interval) {
  std::map<int, std::vector<double>> rates;
  int round = 0;
  for (int count : {1, 2, 3, 3, 2, 1}) {
    std::string load = LoadAverage();
    auto r = Drain(cluster, count, messages, prefetch, interval, ++round);
    if (!r) return 1;
    rates[count].push_back(r->rate);
    std::printf(
        "exporters %d  %7.0f msg/s  %5.1f s  cpu: exporters+workers %5.1f s, "
        "brokers %5.1f s (%.2f cores)  load %s\n",
        count, r->rate, r->seconds, r->exporter_cpu, r->broker_cpu,
        (r->exporter_cpu + r->broker_cpu) / r->seconds, load.c_str());
    std::fflush(stdout);
  }
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  };
  double one = mean(rates[1]);
  for (auto& [count, list] : rates) {
    std::printf("exporters %d  mean %7.0f msg/s  ratio to one %.2fx\n", count, mean(list),
                mean(list) / one);
  }
  return 0;
}

int Faults(RabbitMqCluster& cluster, int messages, int prefetch,
           std::chrono::milliseconds interval) {
  std::printf("load %s\n", LoadAverage().c_str());
  Backlog backlog(cluster, "bench.faults", prefetch);
  for (size_t i = 0; i < 3; ++i) {
    if (!backlog.StartExporter(i)) return 1;
  }
  if (!backlog.Fill(messages)) return 1;
  auto leader = cluster.QueueColumns(backlog.queue(), {"leader"});
  if (!leader.ok()) {
    std::fprintf(stderr, "%s\n", leader.error().text().c_str());
    return 1;
  }
  const int victim = cluster.IndexOf((*leader)[0]);
  auto wait_for = [&](size_t share) {
    return skelvar::e2e::WaitUntil(
        300s, [&] { return backlog.Ran() >= static_cast<size_t>(messages) * share / 5; });
  };
  bool drained = false;
  // Where each fault began in the record, to tell which one a repeated run followed.
  std::vector<std::pair<std::string, size_t>> faults;
  {
    skelvar::e2e::ScrapeLoops scrapers([&](size_t i) -> Exporter& { return backlog.exporter(i); },
                                       backlog.exporters(), interval);
    if (!wait_for(1)) return 1;
    scrapers.Pause(1, true);
    faults.emplace_back("SIGKILL", backlog.RecordLines());
    backlog.exporter(1).process().Signal(SIGKILL);
    std::printf("SIGKILL exporter 2 after %zu had run\n", backlog.Ran());
    if (!backlog.StartExporter(1)) return 1;
    scrapers.Pause(1, false);
    if (!wait_for(2)) return 1;
    std::printf("stop_app node %d (the leader) after %zu had run\n", victim + 1, backlog.Ran());
    faults.emplace_back("stop_app", backlog.RecordLines());
    if (skelvar::Error e = cluster.StopApp(victim)) {
      std::fprintf(stderr, "stop_app: %s\n", e.text().c_str());
      return 1;
    }
    if (!wait_for(3)) return 1;
    std::printf("start_app node %d after %zu had run\n", victim + 1, backlog.Ran());
    faults.emplace_back("start_app", backlog.RecordLines());
    if (skelvar::Error e = cluster.StartApp(victim)) {
      std::fprintf(stderr, "start_app: %s\n", e.text().c_str());
      return 1;
    }
    drained = wait_for(5);
    // Stragglers: what a cycle still held when the last message ran.
    std::this_thread::sleep_for(3s);
  }
  for (size_t i = 0; i < backlog.exporters(); ++i) backlog.exporter(i).Stop();
  int bodiless = 0;
  auto runs = backlog.Runs(&bodiless);
  int lost = 0, twice = 0, unflagged = 0;
  std::map<std::string, int> repeats_after;
  for (int body = 1; body <= messages; ++body) {
    auto it = runs.find(body);
    if (it == runs.end()) {
      ++lost;
      continue;
    }
    twice += static_cast<int>(it->second.size()) - 1;
    for (size_t k = 1; k < it->second.size(); ++k) {
      const auto& run = it->second[k];
      std::string after = "no fault";
      for (const auto& [fault, line] : faults) {
        if (run.line >= line) after = fault;
      }
      ++repeats_after[after];
      if (!run.redelivered) {
        ++unflagged;
        std::printf("message %d ran again without the redelivered flag (record lines", body);
        for (const auto& r : it->second) std::printf(" %zu%s", r.line, r.redelivered ? "r" : "");
        std::printf(")\n");
      }
    }
  }
  for (const auto& [fault, n] : repeats_after)
    std::printf("repeats after %s: %d\n", fault.c_str(), n);
  auto left = cluster.Live().MessageCount(backlog.queue());
  std::printf(
      "%s: %d messages, lost %d, ran twice %d (without the redelivered flag %d), "
      "runs without a body %d, left in the queue %d; load %s\n",
      drained ? "drained" : "NOT drained", messages, lost, twice, unflagged, bodiless,
      left.ok() ? static_cast<int>(*left) : -1, LoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so that a run cut short still shows how far it got.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "scale";
  const int messages = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int prefetch = EnvInt("CLUSTER_BENCH_PREFETCH", 50);
  const auto interval = std::chrono::milliseconds(EnvInt("CLUSTER_BENCH_INTERVAL_MS", 100));
  if (mode != "scale" && mode != "faults") {
    std::fprintf(stderr, "usage: cluster_bench scale|faults [messages]\n");
    return 2;
  }
  std::string why;
  RabbitMqCluster* cluster = RabbitMqCluster::Get(&why);
  if (cluster == nullptr) {
    std::fprintf(stderr, "cluster_bench: the cluster did not start: %s\n", why.c_str());
    return 1;
  }
  std::printf("backlog %d messages, prefetch %d, a scrape every %lld ms per exporter, %ld cores\n",
              messages, prefetch, static_cast<long long>(interval.count()),
              sysconf(_SC_NPROCESSORS_ONLN));
  int status = mode == "scale" ? Scale(*cluster, messages, prefetch, interval)
                               : Faults(*cluster, messages, prefetch, interval);
  RabbitMqCluster::StopIfStarted();
  return status;
}
