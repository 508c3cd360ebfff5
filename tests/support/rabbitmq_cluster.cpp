#include "support/rabbitmq_cluster.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "common/mutex.h"

namespace skelvar::testing {

namespace {

Mutex g_mu;
RabbitMqCluster* g_cluster GUARDED_BY(g_mu) = nullptr;
std::string g_failure GUARDED_BY(g_mu);
bool g_tried GUARDED_BY(g_mu) = false;

std::string RandomCookie() {
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> letter(0, 25);
  std::string cookie;
  for (int i = 0; i < 32; ++i) cookie += static_cast<char>('A' + letter(gen));
  return cookie;
}

}  // namespace

RabbitMqCluster* RabbitMqCluster::Get(std::string* why) {
  MutexLock lock(&g_mu);
  if (!g_tried) {
    g_tried = true;
    auto* cluster = new RabbitMqCluster();
    Error err = cluster->Start();
    if (err) {
      g_failure = err.text();
      cluster->Stop();
      delete cluster;
    } else {
      g_cluster = cluster;
    }
  }
  if (g_cluster == nullptr && why != nullptr) *why = g_failure;
  return g_cluster;
}

void RabbitMqCluster::StopIfStarted() {
  MutexLock lock(&g_mu);
  if (g_cluster != nullptr) {
    g_cluster->Stop();
    delete g_cluster;
    g_cluster = nullptr;
  }
}

Error RabbitMqCluster::Start() {
  // The nodes boot side by side (each takes seconds, mostly waiting); joining is done one
  // node at a time, as an operator would.
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  std::string cookie = RandomCookie();
  std::array<Error, kNodes> started;
  {
    std::vector<std::jthread> boots;
    for (int i = 0; i < kNodes; ++i) {
      nodes_[static_cast<size_t>(i)].reset(new RabbitMq());
      boots.emplace_back([this, i, &cookie, &started] {
        started[static_cast<size_t>(i)] = node(i).Start(cookie);
      });
    }
  }
  for (int i = 0; i < kNodes; ++i) {
    if (started[static_cast<size_t>(i)]) {
      return Error::New(
          fmt::format("cluster node {}: {}", i + 1, started[static_cast<size_t>(i)].text()));
    }
    running_[static_cast<size_t>(i)] = true;
  }
  // Each rabbitmqctl call boots a VM for seconds: the nodes stop and start their
  // applications side by side; only the joins themselves go one at a time, as an operator
  // would do them.
  const std::string first = node(0).NodeName();
  auto on_joining = [this, &first](const std::vector<std::string>& step, bool together) {
    std::array<Error, kNodes> failed;
    {
      std::vector<std::jthread> calls;
      for (int i = 1; i < kNodes; ++i) {
        auto call = [this, i, &step, &failed] {
          auto r = node(i).Ctl(step);
          if (!r.ok()) failed[static_cast<size_t>(i)] = r.error();
        };
        if (together) {
          calls.emplace_back(call);
        } else {
          call();
        }
      }
    }
    for (int i = 1; i < kNodes; ++i) {
      if (const Error& e = failed[static_cast<size_t>(i)]) {
        return Error::New(fmt::format("joining node {} ({}) to {}: {}: {}", i + 1,
                                      node(i).NodeName(), first, step[0], e.text()));
      }
    }
    return Error();
  };
  auto seconds = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  std::string times = fmt::format("{} nodes up in {:.1f} s", kNodes, seconds(began));
  for (const auto& [step, together] :
       {std::pair{std::vector<std::string>{"stop_app"}, true},
        std::pair{std::vector<std::string>{"join_cluster", first}, false},
        std::pair{std::vector<std::string>{"start_app"}, true}}) {
    const auto at = Clock::now();
    if (Error e = on_joining(step, together)) return e;
    times += fmt::format(", {} {:.1f} s", step[0], seconds(at));
  }
  // Said on standard error, since the start dominates the binary's run time.
  std::fprintf(stderr, "test cluster: %s\n", times.c_str());
  return Error();
}

void RabbitMqCluster::Stop() {
  std::vector<std::jthread> stops;
  for (auto& n : nodes_) {
    if (n) stops.emplace_back([&n] { n->Stop(); });
  }
}

std::string RabbitMqCluster::Uris() const {
  std::string out;
  for (int i = 0; i < kNodes; ++i) out += (i ? " " : "") + node(i).Uri();
  return out;
}

int RabbitMqCluster::IndexOf(const std::string& name) const {
  for (int i = 0; i < kNodes; ++i) {
    if (node(i).NodeName() == name) return i;
  }
  return -1;
}

Error RabbitMqCluster::StopApp(int i) {
  auto r = node(i).Ctl({"stop_app"});
  if (!r.ok()) return r.error();
  running_[static_cast<size_t>(i)] = false;
  return Error();
}

Error RabbitMqCluster::StartApp(int i) {
  auto r = node(i).Ctl({"start_app"});
  if (!r.ok()) return r.error();
  running_[static_cast<size_t>(i)] = true;
  return Error();
}

Error RabbitMqCluster::Restore() {
  for (int i = 0; i < kNodes; ++i) {
    if (running_[static_cast<size_t>(i)]) continue;
    if (Error e = StartApp(i)) return e;
  }
  return Error();
}

const RabbitMq& RabbitMqCluster::Live() const {
  for (int i = 0; i < kNodes; ++i) {
    if (running_[static_cast<size_t>(i)]) return node(i);
  }
  return node(0);
}

Result<std::vector<std::string>> RabbitMqCluster::QueueColumns(
    const std::string& queue, const std::vector<std::string>& columns) const {
  std::vector<std::string> args = {"list_queues", "--no-table-headers", "name"};
  args.insert(args.end(), columns.begin(), columns.end());
  auto out = Ctl(args);
  if (!out.ok()) return out.error();
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) {
      fields.push_back(field.substr(0, field.find_last_not_of(" \r") + 1));
    }
    if (fields.size() != columns.size() + 1 || fields[0] != queue) continue;
    fields.erase(fields.begin());
    return fields;
  }
  return Error::New("rabbitmqctl list_queues does not show queue " + queue + ":\n" + *out);
}

}  // namespace skelvar::testing
