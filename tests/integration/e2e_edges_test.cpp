// Edges an operator meets with the built exporter: a stop while a scrape waits on a broker
// that never answers, a list of brokers with one such node, SIGKILL while a worker (and
// what it started) runs, SIGHUP, large request heads, a client that stops reading, and the
// source positions of the log lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "common/mutex.h"
#include "integration/e2e_support.h"

namespace skelvar::e2e {
namespace {

// A broker that takes every TCP connection and never says a word; with `full_backlog`, one
// whose backlog is full, so that a connect never completes. Remembers the connections it
// took, to tell whether the exporter still holds any of them.
class BlackHole {
 public:
  explicit BlackHole(bool full_backlog = false) : full_(full_backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, full_ ? 0 : 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (full_) {
      for (int i = 0; i < 3; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(c);
      }
      std::this_thread::sleep_for(200ms);
      return;
    }
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        MutexLock lock(&mu_);
        taken_.push_back(c);
      }
    });
  }
  ~BlackHole() {
    acceptor_ = {};
    for (int c : fillers_) ::close(c);
    MutexLock lock(&mu_);
    for (int c : taken_) ::close(c);
    ::close(fd_);
  }
  std::string Uri() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections taken, and how many of them the exporter has closed.
  std::pair<size_t, size_t> TakenAndClosed() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    size_t closed = 0;
    for (int c : taken_) {
      // What the exporter sent (its protocol header) comes first, then the end.
      char buf[256];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      closed += n == 0 || (n < 0 && errno == ECONNRESET);
    }
    return {taken_.size(), closed};
  }

 private:
  bool full_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
  Mutex mu_;
  std::vector<int> taken_ GUARDED_BY(mu_);
  std::jthread acceptor_;
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

ExporterOptions QuietOptions(const std::string& extra_yaml = "") {
  ExporterOptions options;
  options.url = "amqp://guest:guest@127.0.0.1:1/";
  options.queue = "nobody";
  options.executable = "/bin/true";
  options.extra_yaml = extra_yaml;
  return options;
}

// SIGTERM, then SIGINT 0.4 s later, while a scrape without a deadline waits on a broker that
// never answers (in the login, or in the TCP connect): the HTTP server's grace runs out, the
// scrape's broker step is ended, and the process exits. It takes about a second; 3 s from
// the first signal is the bound past which the process counts as hung.
TEST(E2eEdges, StopEndsAScrapeThatWaitsOnAStalledBroker) {
  const struct {
    const char* name;
    bool full_backlog;
  } cases[] = {{"the login stalls", false}, {"the connect stalls", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlackHole hole(c.full_backlog);
    TempDir dir;
    ExporterOptions options;
    options.url = hole.Uri();
    options.queue = "nobody";
    options.executable = "/bin/true";
    Exporter exporter(dir, options);
    ASSERT_TRUE(exporter.ready()) << exporter.Output();
    std::jthread scrape([&] { exporter.Scrape(10s); });
    ASSERT_TRUE(exporter.process().WaitForOutput("Connecting RabbitMQ...", 10s))
        << exporter.Output();
    std::this_thread::sleep_for(300ms);  // into the connect or the login

    exporter.process().Signal(SIGTERM);
    std::this_thread::sleep_for(400ms);
    exporter.process().Signal(SIGINT);
    ASSERT_TRUE(exporter.process().Wait(2600ms)) << "still running 3 s after SIGTERM\n"
                                                 << exporter.Output();
    EXPECT_EQ(exporter.process().ExitCode(), 0) << exporter.Output();
    const std::string out = exporter.Output();
    std::vector<std::string> order = {
        "service received signal: terminated", "Stopping Server", "Server shutdown timed out",
        "failed connecting RabbitMQ: the exporter is stopping", "Exit exporter server completed"};
    size_t at = 0;
    for (const std::string& line : order) {
      size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
      if (found != std::string::npos) at = found;
    }
    EXPECT_NE(out.find("[WARNING]"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "service received signal"), 1u) << out;
    // Nothing of the exporter holds the broker's side any more.
    auto [taken, closed] = hole.TakenAndClosed();
    EXPECT_EQ(taken, closed) << out;
  }
}

// A list whose first node accepts and never answers: with the scrape's deadline, that node
// gets its share of the time only, and the healthy node after it is reached within it.
// The dial starts at a random node, so scrapes go on until one has started at the stalled
// one (half of them, on average).
TEST(E2eEdges, StalledNodeOfAListLeavesTimeForTheHealthyOne) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  BlackHole hole;
  RecordedQueue q(*broker);
  ASSERT_FALSE(q.declare_error) << q.declare_error.text();
  q.options.url = hole.Uri() + " " + broker->Uri();
  Exporter exporter(q.dir, q.options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  const std::string stalled = "failed connecting RabbitMQ at " + hole.Address();
  for (int i = 0; i < 12 && Count(exporter.Output(), stalled) == 0; ++i) {
    HttpAnswer a = exporter.Scrape(12s, "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n");
    ASSERT_EQ(a.status, 200) << a.body << exporter.Output();
  }
  const std::string out = exporter.Output();
  ASSERT_GE(Count(out, stalled), 1u) << "no scrape started at the stalled node\n" << out;
  EXPECT_EQ(Count(out, "failed to create consumer config"), 0u) << out;
  EXPECT_GE(Count(out, "Reached RabbitMQ at "), Count(out, stalled)) << out;
  EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
}

// The exporter killed by SIGKILL while a worker runs: the worker, and the `sleep` the worker
// started, are gone within a second, instead of running on while the broker hands their
// message to the next consumer. Also when the exporter was started with its standard
// descriptors closed, where the first descriptors it opens (the child guard's pipe among
// them) would take their numbers.
TEST(E2eEdges, SigkillLeavesNoWorkerNorWhatItStarted) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  const std::set<int> closed_at_start[] = {{}, {0}, {0, 1, 2}};
  for (const std::set<int>& closed : closed_at_start) {
    SCOPED_TRACE("standard descriptors closed at start: " + std::to_string(closed.size()));
    RecordedQueue q(*broker, QueueName("." + std::to_string(closed.size())));
    ASSERT_FALSE(q.declare_error) << q.declare_error.text();
    const std::string pids = q.dir.path() + "/pids";
    q.options.executable =
        q.dir.Write("worker.sh", "#!/bin/sh\necho $$ >> " + pids + "\nsleep 60 &\necho $! >> " +
                                     pids + "\nwait\n");
    ::chmod(q.options.executable.c_str(), 0755);
    q.options.closed_std = closed;
    ASSERT_FALSE(broker->Publish({"", q.queue}, "m"));
    Exporter exporter(q.dir, q.options);
    ASSERT_TRUE(exporter.ready()) << exporter.Output();
    ASSERT_EQ(exporter.Scrape().status, 200);
    std::vector<pid_t> running;
    ASSERT_TRUE(WaitUntil(20s, [&] {
      running.clear();
      std::istringstream in(ReadFile(pids));
      for (pid_t p; in >> p;) running.push_back(p);
      return running.size() == 2;
    })) << exporter.Output();

    exporter.process().Signal(SIGKILL);
    ASSERT_TRUE(exporter.process().Wait(5s));
    for (pid_t p : running) {
      auto gone = [p] {
        std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
        size_t close = stat.rfind(')');
        return close == std::string::npos || stat[close + 2] == 'Z';
      };
      bool ended = WaitUntil(1s, gone);
      EXPECT_TRUE(ended) << "process " << p << " outlived the SIGKILLed exporter";
      if (!ended) ::kill(p, SIGKILL);
    }
  }
}

// SIGHUP reloads the web configuration and the service serves on, whatever the outcome
// (a broken file is refused request by request until it is mended); only SIGINT and
// SIGTERM stop it.
TEST(E2eEdges, SighupReloadsAndServesOn) {
  TempDir dir;
  const std::string web = dir.Write(
      "web.yml", "http_server_config:\n  headers:\n    X-Content-Type-Options: nosniff\n");
  const struct {
    const char* name;
    std::string setting;           // extra YAML
    std::function<void()> change;  // before the SIGHUP
    std::string line;              // what the reload logs
    int health;                    // /healthz's status after it
  } cases[] = {
      {"no web configuration", "", [] {},
       "No web configuration file is set (web_config_file): nothing to reload", 200},
      {"a valid file", "web_config_file: " + web + "\n", [] {},
       "Reloaded the web configuration from " + web + " (nothing changed)", 200},
      {"a broken file", "web_config_file: " + web + "\n",
       [&] { dir.Write("web.yml", "tls_server_config:\n  cert_file: /nonexistent.pem\n"); },
       "Failed to reload the web configuration, refusing every request until it is valid "
       "again: ",
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExporterOptions options = QuietOptions(c.setting);
    dir.Write("web.yml", "http_server_config:\n  headers:\n    X-Content-Type-Options: nosniff\n");
    Exporter exporter(dir, options);
    ASSERT_TRUE(exporter.ready()) << exporter.Output();
    c.change();
    for (int round = 1; round <= 2; ++round) {
      exporter.process().Signal(SIGHUP);
      ASSERT_TRUE(WaitUntil(5s, [&] { return Count(exporter.Output(), c.line) == size_t(round); }))
          << exporter.Output();
      auto health = skelvar::testing::HttpGet(exporter.port(), "/healthz", 2s);
      ASSERT_TRUE(health.ok()) << exporter.Output();
      EXPECT_EQ(health->status, c.health) << exporter.Output();
    }
    EXPECT_EQ(Count(exporter.Output(), "service received signal: hangup"), 2u) << exporter.Output();
    EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
    EXPECT_EQ(Count(exporter.Output(), "service received signal: terminated"), 1u);
  }
}

// Sends `head` (a request head, unfinished or whole) and returns the status line's code.
int StatusOfRaw(int port, const std::string& request) {
  int fd = skelvar::testing::ConnectLoopback(port);
  if (fd < 0) return -1;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // refused before the end
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (answer.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Heads up to 1 MiB are taken (browsers and proxies with large cookies), larger ones get
// 431.
TEST(E2eEdges, HeadsUpToOneMebibyteAreTaken) {
  TempDir dir;
  Exporter exporter(dir, QuietOptions());
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  auto request = [](size_t head_bytes) {
    std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\nCookie: ";
    std::string end = "\r\n\r\n";
    return start + std::string(head_bytes - start.size() - end.size(), 'c') + end;
  };
  EXPECT_EQ(StatusOfRaw(exporter.port(), request(100 << 10)), 200);
  EXPECT_EQ(StatusOfRaw(exporter.port(), request((1 << 20) - 64)), 200);
  EXPECT_EQ(StatusOfRaw(exporter.port(), request((1 << 20) + (64 << 10))), 431);
  EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
}

// Pipelined requests whose answers are never read: once the answers fill the buffers the
// write stalls, and write_timeout ends the connection.
TEST(E2eEdges, AClientThatStopsReadingIsClosedAtTheWriteTimeout) {
  TempDir dir;
  Exporter exporter(dir, QuietOptions("write_timeout: 1s\n"));
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  int fd = skelvar::testing::ConnectLoopback(exporter.port());
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  const std::string one = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += one;
  size_t requests = 0;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < until;) {
    ssize_t n = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN) break;
      std::this_thread::sleep_for(50ms);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 0) break;  // the server reads no more: its writes stall
      continue;
    }
    requests += static_cast<size_t>(n) / one.size();
  }
  std::this_thread::sleep_for(2500ms);  // past write_timeout
  ::fcntl(fd, F_SETFL, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[65536];
  ssize_t n;
  auto until = std::chrono::steady_clock::now() + 10s;  // all of them would take longer
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 && std::chrono::steady_clock::now() < until) {
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_LE(n, 0);
  EXPECT_NE(n == -1 ? errno : 0, EAGAIN) << "the connection was not closed";
  EXPECT_LT(Count(got, "HTTP/1.1 200"), requests) << "every answer went out";
  auto health = skelvar::testing::HttpGet(exporter.port(), "/healthz", 2s);
  EXPECT_TRUE(health.ok() && health->status == 200);
  EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
}

// Every log line names its source file by an absolute path of a file in this tree, also
// from a build with ccache and CCACHE_BASEDIR (scripts/build.sh), whose compiler sees only
// relative paths.
TEST(E2eEdges, LogLinesNameTheirSourceFileByItsFullPath) {
  TempDir dir;
  Exporter exporter(dir, QuietOptions());
  ASSERT_TRUE(exporter.ready()) << exporter.Output();
  ASSERT_EQ(exporter.Scrape().status, 200);
  ASSERT_EQ(exporter.Stop(), 0) << exporter.Output();
  const std::string root = SKELVAR_SOURCE_DIR;
  const std::regex position(R"(^\[[A-Z]+\] \S+  \[([^\]]+):([0-9]+)\]: )");
  size_t checked = 0;
  for (const std::string& line : Lines(exporter.process().Stdout())) {
    std::smatch m;
    if (!std::regex_search(line, m, position)) continue;
    const std::string file = m[1];
    EXPECT_EQ(file.rfind(root + "/src/", 0), 0u) << line;
    struct stat st;
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << line;
    ++checked;
  }
  EXPECT_GE(checked, 5u) << exporter.Output();
}

}  // namespace
}  // namespace skelvar::e2e
