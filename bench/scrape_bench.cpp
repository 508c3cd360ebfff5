// End-to-end measurements of the scrape cycle with the built exporter, a throwaway RabbitMQ
// and its baselines, each pair in one run:
//
//   scrape_bench latency [rounds]    one scrape over HTTP with a reachable broker and an
//                                    empty queue, vs a bare rabbitmq-c connect, QoS,
//                                    queue.declare and close (medians; goal <= 1.3x)
//   scrape_bench soak [scrapes]      RSS growth after the first 100 scrapes (goal <= 1 MiB)
//                                    and descriptors and threads against their baseline
//   scrape_bench selfmetrics [rounds] one scrape with `exporter_metrics: true` vs one with
//                                    it off, and a twin with it off as the noise floor,
//                                    on one broker and queue, in 25 sessions of fresh
//                                    exporters (median over the sessions of each one's
//                                    median of per-round ratios; goal <= 1.02x)
//   scrape_bench drain [messages]    a backlog drained by back-to-back scrapes in pipe mode
//                                    with `cat`, prefetch 100, vs amqp-consume running the
//                                    same command with the same prefetch (goal >= 0.9x)
//
// Figures go to standard output; the status is 0 when the measurement ran, whatever the
// figures (the goals are read by people, not asserted).
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_process.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using skelvar::testing::Process;
using skelvar::testing::RabbitMq;
using skelvar::testing::TempDir;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

int CountDir(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

struct Footprint {
  long rss_kib;
  int fds;
  int threads;
};
Footprint Measure(pid_t pid) {
  return {StatusField(pid, "VmRSS"), CountDir("/proc/" + std::to_string(pid) + "/fd"),
          CountDir("/proc/" + std::to_string(pid) + "/task")};
}

// The exporter under measurement, with its settings in `dir`.
class Exporter : public skelvar::testing::ExporterProcess {
 public:
  Exporter(const TempDir& dir, const std::string& url, const std::string& queue,
           const std::string& executable, bool pipe, const std::string& consumer_conf,
           const std::string& extra_yaml = "")
      : ExporterProcess(dir,
                        Settings(dir, url, queue, executable, pipe, consumer_conf, extra_yaml)) {}
  bool Scrape() const { return ExporterProcess::Scrape(30s).status == 200; }

 private:
  static Options Settings(const TempDir& dir, const std::string& url, const std::string& queue,
                          const std::string& executable, bool pipe,
                          const std::string& consumer_conf, const std::string& extra_yaml) {
    std::string conf = consumer_conf.empty() ? "" : dir.Write("consumer.conf", consumer_conf);
    std::ostringstream yaml;
    yaml << "address: 127.0.0.1\nport: @PORT@\nmetricsPath: /metrics\n"
         << "log:\n  level: error\n  log_path: " << dir.path() << "/exporter.log\n"
         << "url: \"" << url << "\"\nqueue_name: \"" << queue << "\"\nexecutable: \"" << executable
         << "\"\nconfiguration: \"" << conf << "\"\npipe: " << (pipe ? "true" : "false") << "\n"
         << extra_yaml;
    Options o;
    o.settings = yaml.str();
    o.wait_serving = true;
    return o;
  }
};

// The floor a scrape stands on: what it asks of the broker, on rabbitmq-c directly.
bool BareBrokerSequence(int port, const std::string& queue) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  bool ok = socket != nullptr && amqp_socket_open(socket, "127.0.0.1", port) == AMQP_STATUS_OK;
  ok = ok &&
       amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
           AMQP_RESPONSE_NORMAL;
  if (ok) {
    amqp_channel_open(conn, 1);
    ok = amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ok = ok && amqp_basic_qos(conn, 1, 0, 3, 0) != nullptr;
  ok = ok && amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0,
                                amqp_empty_table) != nullptr;
  if (ok) {
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(conn);
  return ok;
}

RabbitMq* StartBroker() {
  std::string why;
  RabbitMq* broker = RabbitMq::Get(&why);
  if (broker == nullptr) std::fprintf(stderr, "broker: %s\n", why.c_str());
  return broker;
}

int Latency(int rounds) {
  RabbitMq* broker = StartBroker();
  if (broker == nullptr) return 1;
  TempDir dir;
  const std::string queue = "bench.latency";
  if (skelvar::Error e = broker->DeclareQueue(queue)) {
    std::fprintf(stderr, "declare: %s\n", e.text().c_str());
    return 1;
  }
  Exporter exporter(dir, broker->Uri(), queue, "/bin/true", false, "");
  if (!exporter.ready()) {
    std::fprintf(stderr, "exporter did not start:\n%s\n", exporter.Output().c_str());
    return 1;
  }
  // Warm both paths up, then interleave them so that load drifts hit both alike.
  for (int i = 0; i < 5; ++i) {
    exporter.Scrape();
    BareBrokerSequence(broker->port(), queue);
  }
  std::vector<double> ours, bare;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!exporter.Scrape()) {
      std::fprintf(stderr, "scrape failed\n");
      return 1;
    }
    auto t1 = Clock::now();
    if (!BareBrokerSequence(broker->port(), queue)) {
      std::fprintf(stderr, "bare sequence failed\n");
      return 1;
    }
    auto t2 = Clock::now();
    ours.push_back(Ms(t1 - t0));
    bare.push_back(Ms(t2 - t1));
  }
  double a = Median(ours), b = Median(bare);
  std::printf(
      "latency: %d rounds; scrape median %.3f ms; bare connect+qos+declare+close "
      "median %.3f ms; ratio %.2fx (goal <= 1.3x)\n",
      rounds, a, b, a / b);
  return 0;
}

// The exporter's own metrics cost a few system calls and a few families per scrape,
// microseconds against a scrape of milliseconds, and less than the drift between two
// processes: two identical exporters can differ by 3% for as long as they run. So the key
// is measured in sessions of fresh processes, each an exporter with it on, one with it off
// and a twin with it off. Within a session the figure is the median of per-round ratios
// (on / off, each round's scrapes side by side; the twin / off gives the same statistic for
// two identical exporters); the result is the median over the sessions, which the drift of
// any one pair of processes cannot move.
struct SessionRatios {
  double on_ms, off_ms, on_ratio, twin_ratio;
};

std::optional<SessionRatios> SelfMetricsSession(const RabbitMq& broker, const std::string& queue,
                                                int rounds) {
  TempDir off_dir, twin_dir, on_dir;
  Exporter off(off_dir, broker.Uri(), queue, "/bin/true", false, "");
  Exporter twin(twin_dir, broker.Uri(), queue, "/bin/true", false, "");
  Exporter on(on_dir, broker.Uri(), queue, "/bin/true", false, "", "exporter_metrics: true\n");
  if (!off.ready() || !twin.ready() || !on.ready()) {
    std::fprintf(stderr, "exporter did not start:\n%s\n%s\n%s\n", off.Output().c_str(),
                 twin.Output().c_str(), on.Output().c_str());
    return std::nullopt;
  }
  const Exporter* all[3] = {&off, &twin, &on};
  for (int i = 0; i < 20; ++i) {
    for (const Exporter* e : all) e->Scrape();
  }
  std::vector<double> on_ms, off_ms, on_ratio, twin_ratio;
  std::mt19937 shuffle(12345);
  int order[3] = {0, 1, 2};
  for (int i = 0; i < rounds; ++i) {
    // A new order each round: the tail of one scrape's cycle overlaps the next scrape, and
    // a fixed order would always put the same exporter behind the same one.
    std::shuffle(std::begin(order), std::end(order), shuffle);
    double ms[3];
    for (int which : order) {
      auto t0 = Clock::now();
      if (!all[which]->Scrape()) {
        std::fprintf(stderr, "scrape failed\n");
        return std::nullopt;
      }
      ms[which] = Ms(Clock::now() - t0);
    }
    off_ms.push_back(ms[0]);
    on_ms.push_back(ms[2]);
    on_ratio.push_back(ms[2] / ms[0]);
    twin_ratio.push_back(ms[1] / ms[0]);
  }
  return SessionRatios{Median(on_ms), Median(off_ms), Median(on_ratio), Median(twin_ratio)};
}

int SelfMetrics(int rounds, int sessions) {
  RabbitMq* broker = StartBroker();
  if (broker == nullptr) return 1;
  const std::string queue = "bench.selfmetrics";
  if (skelvar::Error e = broker->DeclareQueue(queue)) {
    std::fprintf(stderr, "declare: %s\n", e.text().c_str());
    return 1;
  }
  std::vector<double> on_ms, off_ms, on_ratio, twin_ratio;
  for (int s = 0; s < sessions; ++s) {
    auto r = SelfMetricsSession(*broker, queue, rounds);
    if (!r) return 1;
    std::printf(
        "  session %d: %d rounds; medians on %.3f ms, off %.3f ms; on/off %.3fx, "
        "twin/off %.3fx\n",
        s + 1, rounds, r->on_ms, r->off_ms, r->on_ratio, r->twin_ratio);
    on_ms.push_back(r->on_ms);
    off_ms.push_back(r->off_ms);
    on_ratio.push_back(r->on_ratio);
    twin_ratio.push_back(r->twin_ratio);
  }
  std::printf(
      "selfmetrics: %d sessions of %d rounds; scrape median with exporter_metrics "
      "%.3f ms, without %.3f ms; on/off ratio, median of the sessions, %.3fx (goal <= "
      "1.02x); two exporters without it, same statistic: %.3fx (the noise floor)\n",
      sessions, rounds, Median(on_ms), Median(off_ms), Median(on_ratio), Median(twin_ratio));
  return 0;
}

int Soak(int scrapes) {
  RabbitMq* broker = StartBroker();
  if (broker == nullptr) return 1;
  TempDir dir;
  const std::string queue = "bench.soak";
  broker->DeclareQueue(queue);
  Exporter exporter(dir, broker->Uri(), queue, "/bin/true", false, "");
  if (!exporter.ready()) return 1;
  auto settle = [&](const Footprint& base) {
    Footprint now{};
    WaitUntil(20s, [&] {
      now = Measure(exporter.pid());
      return now.fds <= base.fds && now.threads <= base.threads;
    });
    return now;
  };
  int failed = 0;
  for (int i = 0; i < 100; ++i) failed += exporter.Scrape() ? 0 : 1;
  std::this_thread::sleep_for(1s);
  Footprint base = Measure(exporter.pid());
  auto t0 = Clock::now();
  for (int i = 100; i < scrapes; ++i) {
    failed += exporter.Scrape() ? 0 : 1;
    if ((i + 1) % 1000 == 0) {
      Footprint f = Measure(exporter.pid());
      std::printf("soak: after %d scrapes RSS %ld KiB, %d descriptors, %d threads\n", i + 1,
                  f.rss_kib, f.fds, f.threads);
      std::fflush(stdout);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Footprint end = settle(base);
  std::printf(
      "soak: %d scrapes (%d failed) in %.1f s; RSS after 100: %ld KiB, at the end: "
      "%ld KiB, growth %ld KiB (goal <= 1024); descriptors %d -> %d; threads %d -> %d\n",
      scrapes, failed, seconds, base.rss_kib, end.rss_kib, end.rss_kib - base.rss_kib, base.fds,
      end.fds, base.threads, end.threads);
  return 0;
}

// amqp-consume with the same command and prefetch; the seconds until `messages` were run.
double DrainWithAmqpConsume(const RabbitMq& broker, const std::string& queue, int messages) {
  // amqp-tools take a URL's path as the vhost name: no trailing "/" for vhost "/".
  std::string url = broker.Uri();
  if (!url.empty() && url.back() == '/') url.pop_back();
  std::vector<std::string> argv = {
      "/usr/bin/amqp-consume",  "--url", url, "-q", queue, "-p", "100", "-c",
      std::to_string(messages), "cat"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  auto t0 = Clock::now();
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

int Drain(int messages) {
  RabbitMq* broker = StartBroker();
  if (broker == nullptr) return 1;
  TempDir dir;
  const std::string queue = "bench.drain";
  broker->DeleteQueue(queue);
  broker->DeclareQueue(queue);
  std::string body(256, 'x');

  if (skelvar::Error e = broker->Publish({"", queue}, body, messages)) {
    std::fprintf(stderr, "publish: %s\n", e.text().c_str());
    return 1;
  }
  double baseline = DrainWithAmqpConsume(*broker, queue, messages);
  if (baseline < 0) {
    std::fprintf(stderr, "amqp-consume failed\n");
    return 1;
  }

  if (skelvar::Error e = broker->Publish({"", queue}, body, messages)) return 1;
  Exporter exporter(dir, broker->Uri(), queue, "/bin/cat", true,
                    "[RabbitMq]\nQueue = " + queue + "\n[Prefetch]\nCount = 100\n");
  if (!exporter.ready()) return 1;
  int scrapes = 0;
  auto t0 = Clock::now();
  // The queue is empty once every message has been taken and settled; ready messages
  // alone are counted, so the exporter is stopped afterwards and the count read again.
  WaitUntil(600s, [&] {
    auto left = broker->MessageCount(queue);
    if (left.ok() && *left == 0) return true;
    exporter.Scrape();
    ++scrapes;
    return false;
  });
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  auto left = broker->MessageCount(queue);
  std::printf(
      "drain: %d messages, prefetch 100, pipe mode with cat; exporter %.2f s in %d "
      "scrapes (%.0f msg/s); amqp-consume %.2f s (%.0f msg/s); throughput ratio %.2fx "
      "(goal >= 0.9x); ready afterwards %u\n",
      messages, ours, scrapes, messages / ours, baseline, messages / baseline, baseline / ours,
      left.ok() ? *left : 0u);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "latency";
  int n = argc > 2 ? std::atoi(argv[2]) : 0;
  int rc = 2;
  if (mode == "latency")
    rc = Latency(n > 0 ? n : 50);
  else if (mode == "soak")
    rc = Soak(n > 0 ? n : 10000);
  else if (mode == "drain")
    rc = Drain(n > 0 ? n : 1000);
  else if (mode == "selfmetrics")
    rc = SelfMetrics(n > 0 ? n : 60, 25);
  else
    std::fprintf(stderr, "usage: scrape_bench latency|selfmetrics|soak|drain [count]\n");
  RabbitMq::StopIfStarted();
  return rc;
}
