// Every log line that docs/troubleshooting.md quotes, produced by running the exporter in
// the situation the document describes and matched against what it printed: a quote's
// "..." stands for any text, its capitals (PATH, N, ADDRESS, ...) for one word. Each case
// first checks that the document still quotes its lines, and every bullet that opens with
// a quote is a case or says why it cannot be produced here.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <list>
#include <mutex>

#include "integration/docs_support.h"

namespace skelvar::docs {
namespace {

const std::string kDoc = "docs/troubleshooting.md";

// A TCP port on loopback that takes connections (the kernel completes them) and never
// answers: a broker that hangs in its handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Between the exporter and the broker: passes everything until it stalls, then holds what
// the broker sends, so that the exporter's next request gets no answer. It stalls by itself
// once the broker has opened a connection (connection.open-ok) when `after_open`, or at
// Stall().
class StallingProxy {
 public:
  StallingProxy(int broker_port, bool after_open)
      : broker_port_(broker_port), after_open_(after_open) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listen_fd_, 16) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~StallingProxy() {
    done_ = true;
    acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  void Stall() { stalled_ = true; }

 private:
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  void Accept() {
    while (!done_) {
      if (!Readable(listen_fd_)) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int broker = ConnectTo(broker_port_);
      fds_.push_back(client);
      fds_.push_back(broker);
      pumps_.emplace_back([this, client, broker] { Pump(client, broker, false); });
      pumps_.emplace_back([this, client, broker] { Pump(broker, client, true); });
    }
  }
  static int ConnectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  // Copies `from` to `to`; from the broker, frame by frame (type, channel, size, payload,
  // end byte) until the frame of connection.open-ok (class 10, method 41) has passed.
  void Pump(int from, int to, bool frames) {
    std::string pending;
    char buf[16384];
    while (!done_) {
      if (!Readable(from)) continue;
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) return;
      if (frames && stalled_) continue;
      if (!frames) {
        if (::write(to, buf, static_cast<size_t>(n)) != n) return;
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      while (pending.size() >= 7) {
        auto byte = [&pending](size_t i) { return static_cast<unsigned char>(pending[i]); };
        size_t size =
            (size_t{byte(3)} << 24) | (size_t{byte(4)} << 16) | (size_t{byte(5)} << 8) | byte(6);
        if (pending.size() < 7 + size + 1) break;
        bool open_ok = byte(0) == 1 && size >= 4 && byte(7) == 0 && byte(8) == 10 && byte(9) == 0 &&
                       byte(10) == 41;
        if (::write(to, pending.data(), 8 + size) != static_cast<ssize_t>(8 + size)) return;
        pending.erase(0, 8 + size);
        if (open_ok && after_open_) {
          stalled_ = true;
          break;
        }
      }
    }
  }

  int broker_port_;
  bool after_open_;
  std::atomic<bool> stalled_{false};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread acceptor_;
  // Written by the acceptor only, read after it is joined.
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
};

// The guard processes of the exporter `pid`: named skelvar-guard, and sharing a pipe with
// it (the guard is not its child).
std::vector<pid_t> ChildGuards(pid_t pid) {
  auto pipes = [](pid_t of) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(of) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        char target[256];
        ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 5 && std::string(target, 5) == "pipe:")
          out.emplace_back(target, static_cast<size_t>(n));
      }
      ::closedir(d);
    }
    return out;
  };
  std::vector<std::string> mine = pipes(pid);
  std::vector<pid_t> out;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      pid_t other = static_cast<pid_t>(std::atoi(e->d_name));
      if (other <= 0 || other == pid) continue;
      if (ReadFile("/proc/" + std::string(e->d_name) + "/comm") != "skelvar-guard\n") continue;
      for (const std::string& p : pipes(other)) {
        if (std::find(mine.begin(), mine.end(), p) != mine.end()) {
          out.push_back(other);
          break;
        }
      }
    }
    ::closedir(proc);
  }
  return out;
}

// What one case has at hand: a directory, a queue of its own, the broker.
struct Context {
  TempDir dir;
  std::string queue;
  RabbitMq* broker = nullptr;

  std::string Url() const { return broker->Uri(); }
  // Collector keys that consume the case's queue with `executable`.
  std::string Consuming(const std::string& executable, const std::string& more = "") const {
    return "url: " + Url() + "\nqueue_name: " + queue + "\nexecutable: " + executable + "\n" + more;
  }
  // A worker that says it started, then waits for the file "go" and exits with `code`.
  std::string HeldWorker(int code = 0) const {
    return Script(dir, "held-worker",
                  "#!/bin/sh\ntouch '" + dir.path() + "/started'\nwhile [ ! -e '" + dir.path() +
                      "/go' ]; do sleep 0.05; done\nexit " + std::to_string(code) + "\n");
  }
  bool Started() const {
    return WaitUntil(30s,
                     [this] { return ::access((dir.path() + "/started").c_str(), F_OK) == 0; });
  }
  void Go() const { dir.Write("go", ""); }
  Error Publish(const std::string& body = "docs message") const {
    return broker->Publish(ToQueue(queue), body);
  }
};

// Starts, serves, stops: the transcript of start-up and stop alone. It waits for the line
// that serving begins with (or the end), as a missing --config serves on the default port.
std::string StartAndStop(Context& c, const Setup& setup) {
  Exporter e(c.dir, setup);
  WaitUntil(20s, [&e] {
    return !e.started() || !e.process().Running() ||
           e.process().Stdout().find("Runing  skelvar_exporter") != std::string::npos;
  });
  e.Stop();
  return e.Transcript();
}

// Serves, scrapes until `done_text` shows (at most 20 scrapes), stops.
std::string ScrapeUntil(Context& c, const Setup& setup, const std::string& done_text) {
  Exporter e(c.dir, setup);
  if (!e.Serving()) return e.Transcript();
  for (int i = 0; i < 20 && !e.Shows(done_text, 1s); ++i) e.Scrape();
  e.Stop();
  return e.Transcript();
}

// One message through a worker: published, scraped until it ran, counted in a scrape.
std::string OneMessage(Context& c, const std::string& executable, const std::string& more = "",
                       const std::string& done_text = "Process message...") {
  if (Error err = c.broker->DeclareQueue(c.queue)) return "declare: " + err.text();
  if (Error err = c.Publish()) return "publish: " + err.text();
  Exporter e(c.dir, {.settings = c.Consuming(executable, more)});
  if (!e.Serving()) return e.Transcript();
  for (int i = 0; i < 20 && !e.Shows(done_text, 1s); ++i) e.Scrape();
  e.Scrape();
  e.Stop();
  return e.Transcript();
}

// A broker URL on loopback with the test broker's login.
std::string GuestUrl(int port, const std::string& vhost = "") {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/" + vhost;
}

// One scrape under a deadline of 1 s against whatever listens on `port`; waits for `logged`.
std::string UnderDeadline(Context& c, int port, const std::string& logged) {
  Exporter e(c.dir, {.settings = "url: " + GuestUrl(port) + "\nqueue_name: " + c.queue +
                                 "\nexecutable: /bin/true\n"});
  if (e.Serving()) e.Scrape("X-Prometheus-Scrape-Timeout-Seconds: 1\r\n");
  e.Shows(logged);
  e.Stop();
  return e.Transcript();
}

// One message taken by a cycle whose command waits for Context::Go(): published, scraped,
// and once the command has started, `then` acts on the exporter (which it stops). The
// collector reads `url` (the broker's when empty) and `more`.
std::string HeldMessage(Context& c, const std::string& more,
                        const std::function<void(Exporter&)>& then, const std::string& url = "") {
  if (Error err = c.broker->DeclareQueue(c.queue)) return "declare: " + err.text();
  if (Error err = c.Publish()) return "publish: " + err.text();
  Exporter e(c.dir, {.settings = "url: " + (url.empty() ? c.Url() : url) + "\nqueue_name: " +
                                 c.queue + "\nexecutable: " + c.HeldWorker() + "\n" + more});
  if (!e.Serving()) return e.Transcript();
  e.Scrape();
  if (c.Started()) then(e);
  c.Go();
  e.Stop();
  (void)c.broker->PurgeQueue(c.queue);
  return e.Transcript();
}

// The exporter with the web configuration `before` (none when empty), which is then
// replaced by `after` (unless empty) before SIGHUP; it waits for `logged`.
std::string Reload(Context& c, const std::string& before, const std::string& after,
                   const std::string& logged) {
  if (!before.empty()) c.dir.Write("web.yml", before);
  Exporter e(c.dir, {.settings = before.empty() ? "" : "web_config_file: @DIR@/web.yml\n"});
  if (e.Serving()) {
    if (!after.empty()) c.dir.Write("web.yml", after);
    e.Signal(SIGHUP);
  }
  e.Shows(logged);
  e.Stop();
  return e.Transcript();
}

// Start-up and stop with the service log at `path`.
std::string LogAt(Context& c, const std::string& path, const std::string& level = "debug") {
  Exporter e(c.dir,
             {.settings = "port: @PORT@\nlog:\n  level: " + level + "\n  log_path: " + path + "\n",
              .header = false});
  e.Serving();
  e.Stop();
  return e.Transcript();
}

// The first port below the unprivileged range, or 0 when every port is unprivileged here.
int PrivilegedPort() {
  int start = std::atoi(ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start").c_str());
  return start > 1 ? start - 1 : 0;
}

// A self-signed certificate and its key, made by openssl; false when that failed.
bool MakeCertificate(const TempDir& dir, const std::string& name) {
  auto r = skelvar::testing::RunCommand(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir.path() + "/" + name + ".key", "-out",
       dir.path() + "/" + name + ".crt", "-subj", "/CN=localhost", "-days", "2"});
  return r.status == 0;
}

// An HTTPS GET with curl (no verification): "HTTPS STATUS".
std::string HttpsStatus(int port, const std::string& target) {
  auto r = skelvar::testing::RunCommand({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                         "https://127.0.0.1:" + std::to_string(port) + target});
  return "HTTPS " + r.output;
}

struct Situation {
  std::string name;
  std::vector<std::string> quotes;  // as the document quotes them, in the order logged
  bool broker = false;
  std::function<std::string(Context&)> run;  // the transcript
};

std::vector<Situation> StartUp() {
  return {
      {"the collector's file, named by the variable",
       {"Collector settings loaded from: PATH (...)"},
       false,
       [](Context& c) { return StartAndStop(c, {.settings = "executable: /bin/true\n"}); }},
      {"a collector file that names nothing to consume",
       {"Collector settings loaded from: PATH (...)",
        "; they name no url, executable, configuration or queue_name: scrapes consume nothing",
        "configuration file or url or queue or executable must be specified"},
       false,
       [](Context& c) {
         return ScrapeUntil(c, {.settings = "pipe: true\n"}, "must be specified");
       }},
      {"no collector file",
       {"Error get config ...",
        "No collector settings: PATH (...) did not load: ...; scrapes consume nothing"},
       false,
       [](Context& c) { return StartAndStop(c, {.collector = Setup::kNoFile}); }},
      {"collector keys in --config that another file overrules",
       {"PATH (--config) sets collector keys that are not in force: ...; the collector reads its "
        "keys from PATH (...) only: ..."},
       false,
       [](Context& c) {
         return StartAndStop(
             c, {.settings = "queue_name: jobs\n", .collector = "executable: /bin/true\n"});
       }},
      // A missing or unparsable --config leaves every default in force, the port and the
      // log file too: run as a user who may not write /var/log, as most may not.
      {"a missing --config file",
       {"Failed to read config file: open PATH: no such file or directory", "Use default config",
        "Failed to write to log, open PATH: permission denied"},
       false,
       [](Context& c) {
         return StartAndStop(c, {.flags = {"--config", c.dir.path() + "/missing.yaml"},
                                 .wrapper = AsUnprivileged(c.dir),
                                 .config_flag = false});
       }},
      {"a --config file that is no YAML",
       {"Failed to parse config file: yaml: line N: ...", "Use default config"},
       false,
       [](Context& c) {
         c.dir.Write("broken.yaml", "port: [8080\n");
         ::chmod((c.dir.path() + "/broken.yaml").c_str(), 0644);
         return StartAndStop(c, {.flags = {"--config", c.dir.path() + "/broken.yaml"},
                                 .wrapper = AsUnprivileged(c.dir),
                                 .config_flag = false});
       }},
      {"a value of the wrong type",
       {"Failed to parse config file: yaml: unmarshal errors: line N: cannot unmarshal ...",
        "Use default config"},
       false,
       [](Context& c) { return StartAndStop(c, {.settings = "idle_timeout: soon\n"}); }},
      {"the port in use",
       {"Listening and serving skelvar_exporter on [http://ADDRESS]",
        "Server is running on ADDRESS",
        "ListenAndServe Error: listen tcp ADDRESS: bind: address already in use"},
       false,
       [](Context& c) {
         Exporter first(c.dir, {});
         if (!first.Serving()) return first.Transcript();
         TempDir other;
         Exporter second(other, {.settings = "port: " + std::to_string(first.port()) +
                                             "\nlog:\n  log_path: @DIR@/exporter.log\n",
                                 .header = false});
         second.Wait();
         first.Stop();
         return second.Transcript();
       }},
      {"a privileged port",
       {"listen tcp ADDRESS: bind: permission denied"},
       false,
       [](Context& c) -> std::string {
         if (PrivilegedPort() == 0) return "(every port is unprivileged on this machine)";
         Exporter e(c.dir, {.settings = "port: " + std::to_string(PrivilegedPort()) +
                                        "\nlog:\n  log_path: @DIR@/exporter.log\n",
                            .header = false,
                            .wrapper = AsUnprivileged(c.dir)});
         e.Wait();
         return e.Transcript();
       }},
      {"a web configuration that does not load",
       {"web config file PATH: ..."},
       false,
       [](Context& c) {
         c.dir.Write("web.yml", "tls_server_config:\n  certfile: x\n");
         Exporter e(c.dir, {.settings = "web_config_file: @DIR@/web.yml\n"});
         e.Wait();
         return e.Transcript();
       }},
      {"a log path under a file",
       {"Failed to write to log, stat PATH: not a directory"},
       false,
       [](Context& c) {
         c.dir.Write("a-file", "");
         return LogAt(c, "@DIR@/a-file/exporter.log");
       }},
      {"a log directory that cannot be made",
       {"open PATH: no such file or directory"},
       false,
       [](Context& c) { return LogAt(c, "/proc/skelvar-docs/exporter.log"); }},
      {"an unknown log level",
       {"unknown log level: X, use default level: warn", "support level is [debug,info,warn]"},
       false,
       // Warnings only: no line says that serving began.
       [](Context& c) { return LogAt(c, "@DIR@/exporter.log", "verbose"); }},
      {"the guard process killed",
       {"child guard: the guard process was gone; a new one watches the process groups of N "
        "running execution(s)"},
       false,
       [](Context& c) {
         Exporter e(c.dir, {});
         if (!e.Serving()) return e.Transcript();
         std::vector<pid_t> guards = ChildGuards(e.pid());
         if (guards.size() != 1) e.Note("guards found: " + std::to_string(guards.size()));
         for (pid_t g : guards) ::kill(g, SIGKILL);
         e.Shows("child guard:");
         e.Stop();
         return e.Transcript();
       }},
      {"the exporter as process 1 of its own pid namespace, as in a container without an init",
       {"running as process 1 (a container without an init): ..."},
       false,
       [](Context& c) -> std::string {
         if (::geteuid() != 0) return "(not root: no pid namespace to start the exporter in)";
         Exporter e(c.dir, {.wrapper = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"}});
         if (!e.Serving()) return e.Transcript();
         // unshare keeps a SIGTERM to itself: the exporter, its one child, gets the stop.
         pid_t exporter = 0;
         std::ifstream("/proc/" + std::to_string(e.pid()) + "/task/" + std::to_string(e.pid()) +
                       "/children") >>
             exporter;
         if (exporter > 0) ::kill(exporter, SIGTERM);
         e.Stop();
         return e.Transcript();
       }},
      {"--insecure",
       {"Insecure mode enabled, this is not recommended for production use."},
       false,
       [](Context& c) { return StartAndStop(c, {.flags = {"--insecure"}}); }},
  };
}

std::vector<Situation> BrokerSteps() {
  return {
      {"nothing listens at the URL",
       {"failed to create consumer config: failed connecting RabbitMQ: dial tcp HOST:PORT: "
        "connect: connection refused"},
       false,
       [](Context& c) {
         int dead = skelvar::testing::FreePort();
         return ScrapeUntil(
             c, {.settings = "url: " + GuestUrl(dead) + "\nqueue_name: q\nexecutable: /bin/true\n"},
             "connection refused");
       }},
      {"a broker that does not answer its handshake, under a scrape deadline",
       {"... dial tcp HOST:PORT: i/o timeout (AMQP handshake)"},
       false,
       [](Context& c) {
         SilentListener silent;
         return UnderDeadline(c, silent.port(), "i/o timeout");
       }},
      {"a broker that stops answering after the handshake, under a scrape deadline",
       {"... i/o timeout: no answer to ..."},
       true,
       [](Context& c) {
         StallingProxy proxy(c.broker->port(), true);
         return UnderDeadline(c, proxy.port(), "no answer to");
       }},
      {"a wrong password",
       {"... Exception (403) Reason: \"username or password not allowed\""},
       true,
       [](Context& c) {
         return ScrapeUntil(
             c,
             {.settings = "url: amqp://guest:wrong@127.0.0.1:" + std::to_string(c.broker->port()) +
                          "/\nqueue_name: " + c.queue + "\nexecutable: /bin/true\n"},
             "(403)");
       }},
      {"a virtual host the broker does not have",
       {"... Exception (530) Reason: \"NOT_ALLOWED - vhost NAME not found\""},
       true,
       [](Context& c) {
         return ScrapeUntil(
             c,
             {.settings = "url: " + GuestUrl(c.broker->port(), "no-such-vhost") + "\n" +
                          "queue_name: " + c.queue + "\nexecutable: /bin/true\n"},
             "(530)");
       }},
      // Each scrape starts at a random URL of the list, so it may take a few scrapes.
      {"one node of a cluster list down",
       {"failed connecting RabbitMQ at HOST:PORT: ...; trying the next URL"},
       true,
       [](Context& c) {
         int dead = skelvar::testing::FreePort();
         return ScrapeUntil(
             c,
             {.settings = "url: \"" + GuestUrl(dead) + " " + c.Url() +
                          "\"\nqueue_name: " + c.queue + "\nexecutable: /bin/true\n"},
             "trying the next URL");
       }},
      {"a queue declared with other arguments",
       {"Queue already declared with conflicting settings. You might want to use --no-declare.",
        "failed to declare queue: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent "
        "arg 'x-...' for queue 'NAME' ..."},
       true,
       [](Context& c) {
         (void)c.broker->DeleteQueue(c.queue);
         if (Error err = c.broker->DeclareQueue(c.queue, {{"x-message-ttl", int64_t{60000}}})) {
           return "declare: " + err.text();
         }
         return ScrapeUntil(c, {.settings = c.Consuming("/bin/true")}, "(406)");
       }},
      {"the connection lost while a command runs",
       {"failed to settle message with delivery tag N: ... (the broker requeues it)"},
       true,
       [](Context& c) {
         return HeldMessage(c, "", [&c](Exporter& e) {
           e.Note("closing: " + c.broker->CloseAllConnections("docs test").text());
           c.Go();
           e.Shows("failed to settle");
         });
       }},
      {"every cycle busy",
       {"N consume cycles are running, as many as max_cycles allows: this scrape starts no "
        "consume cycle"},
       true,
       [](Context& c) {
         return HeldMessage(c, "max_cycles: 1\n", [](Exporter& e) { e.Scrape(); });
       }},
  };
}

std::vector<Situation> ConsumerConfiguration() {
  return {
      {"a consumer configuration that is not there",
       {"failed parsing configuration: open PATH: no such file or directory",
        "failed to load configuration : ..."},
       false,
       [](Context& c) {
         return ScrapeUntil(c,
                            {.settings = "executable: /bin/true\nconfiguration: @DIR@/none.conf\n"},
                            "failed to load configuration");
       }},
      {"no [Logs] files",
       {"failed to load log configuration : failed creating error log: open : no such file or "
        "directory"},
       true,
       [](Context& c) {
         std::string conf = c.dir.Write("consumer.conf", "[Prefetch]\nCount = 1\n");
         return ScrapeUntil(c,
                            {.settings = c.Consuming("/bin/true", "configuration: " + conf + "\n")},
                            "failed to load log configuration");
       }},
  };
}

std::vector<Situation> Messages() {
  return {
      {"a message that succeeds",
       {"Collecting metrics", "Connecting RabbitMQ...", "Connected.", "Opening channel...",
        "Setting QoS... ", "Declaring queue \"NAME\"...", "Registering consumer...",
        "Succeeded registering consumer. Waiting for messages...", "Processing message...",
        "Processed!", "Process message..."},
       true,
       [](Context& c) { return OneMessage(c, "/bin/true"); }},
      {"a command that fails",
       {"Processing message...", "Failed. Check error log for details.", "Error: exit status N",
        "Failed: ", "skelvar_process_total{exit_code=\"N\"}"},
       true,
       [](Context& c) {
         return OneMessage(c, Script(c.dir, "failing", "#!/bin/sh\necho worker output\nexit 2\n"));
       }},
      {"a command that is not there",
       {"Error: fork/exec PATH: no such file or directory"},
       true,
       [](Context& c) { return OneMessage(c, c.dir.path() + "/no-such-worker"); }},
      {"a command without its execute bit",
       {"Error: fork/exec PATH: permission denied"},
       true,
       [](Context& c) { return OneMessage(c, c.dir.Write("not-executable", "#!/bin/sh\n")); }},
      {"a bare name not in PATH",
       {"Error: exec: \"NAME\": executable file not found in $PATH"},
       true,
       [](Context& c) { return OneMessage(c, "no-such-skelvar-worker"); }},
      {"a command that outruns execution_timeout",
       {"Error: execution timeout DURATION exceeded: signal: terminated"},
       true,
       [](Context& c) {
         return OneMessage(c, Script(c.dir, "slow", "#!/bin/sh\nexec sleep 60\n"),
                           "execution_timeout: 1s\n");
       }},
      // The policy's refusal is not logged: the run's line is all there is, and the
      // message, requeued, runs again at the next scrape.
      {"an exit code the strict policy does not know",
       {"Error: exit status N", "Error: exit status N"},
       true,
       [](Context& c) {
         if (Error err = c.broker->DeclareQueue(c.queue)) return "declare: " + err.text();
         if (Error err = c.Publish()) return "publish: " + err.text();
         Exporter e(c.dir, {.settings = c.Consuming(Script(c.dir, "seven", "#!/bin/sh\nexit 7\n"),
                                                    "strict_exit_code: true\n")});
         if (!e.Serving()) return e.Transcript();
         auto runs = [&e] {
           std::string out = e.process().Stdout();
           size_t first = out.find("Error: exit status 7");
           return first != std::string::npos &&
                  out.find("Error: exit status 7", first + 1) != std::string::npos;
         };
         for (int i = 0; i < 20 && !WaitUntil(1s, runs); ++i) e.Scrape();
         e.Stop();
         (void)c.broker->PurgeQueue(c.queue);
         return e.Transcript();
       }},
  };
}

std::vector<Situation> Stopping() {
  return {
      {"a stop while a scrape waits on the broker",
       {"failed to create consumer config: failed connecting RabbitMQ: the exporter is stopping"},
       false,
       [](Context& c) {
         SilentListener silent;
         Exporter e(c.dir, {.settings = "url: " + GuestUrl(silent.port()) +
                                        "\nqueue_name: q\nexecutable: /bin/true\n"});
         if (!e.Serving()) return e.Transcript();
         std::thread scrape([&e] { (void)skelvar::testing::HttpGet(e.port(), "/metrics", 60s); });
         e.Shows("Connecting RabbitMQ...");
         e.Stop();
         scrape.join();
         return e.Transcript();
       }},
      {"a stop while a command runs",
       {"service received signal: terminated",
        "Waiting for N consume cycle(s) to finish their running executions..."},
       true,
       [](Context& c) {
         return HeldMessage(c, "", [&c](Exporter& e) {
           e.Signal(SIGTERM);
           e.Shows("Waiting for");
           c.Go();
           e.Wait();
         });
       }},
      {"a command that outruns stop_timeout",
       {"stop_timeout passed with N consume cycle(s) still running: terminating their executions "
        "and returning their messages to the queue"},
       true,
       [](Context& c) {
         return HeldMessage(c, "stop_timeout: 1s\n", [](Exporter& e) { e.Stop(); });
       }},
      // Terminated, the command ends; its cycle then waits on a broker that no longer
      // answers, past the grace for killed commands.
      {"a cycle that does not end when its command is killed",
       {"abandoning the broker connections of N consume cycle(s) that did not end"},
       true,
       [](Context& c) {
         StallingProxy proxy(c.broker->port(), false);
         return HeldMessage(
             c, "stop_timeout: 0s\n",
             [&proxy](Exporter& e) {
               proxy.Stall();
               e.Stop(60s);
             },
             GuestUrl(proxy.port()));
       }},
      {"a request still open one second after the signal",
       {"Server shutdown timed out"},
       false,
       [](Context& c) {
         Exporter e(c.dir, {});
         if (!e.Serving()) return e.Transcript();
         int fd = skelvar::testing::ConnectLoopback(e.port());
         const std::string partial = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
         (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
         std::this_thread::sleep_for(200ms);
         e.Stop();
         ::close(fd);
         return e.Transcript();
       }},
  };
}

std::vector<Situation> Http() {
  const std::string tls = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
  return {
      // Connections may take half of a low descriptor limit: with the limit lowered to
      // just above what the exporter holds, accept runs out first. The loops open their
      // own descriptors on their first connections, so requests come before.
      {"too many open files",
       {"http: Accept error: accept tcp ADDRESS: too many open files; retrying in Nms"},
       false,
       [](Context& c) {
         Exporter e(c.dir, {});
         if (!e.Serving()) return e.Transcript();
         for (int i = 0; i < 16; ++i) (void)skelvar::testing::HttpGet(e.port(), "/healthz");
         int held = 0;
         if (DIR* d = ::opendir(("/proc/" + std::to_string(e.pid()) + "/fd").c_str())) {
           while (dirent* entry = ::readdir(d)) held += entry->d_name[0] != '.';
           ::closedir(d);
         }
         const std::string limit = std::to_string(held + 4);
         auto lowered = skelvar::testing::RunCommand(
             {"prlimit", "--pid", std::to_string(e.pid()), "--nofile=" + limit + ":" + limit});
         e.Note("prlimit: " + std::to_string(lowered.status) + " " + lowered.output);
         std::vector<int> fds;
         for (int i = 0; i < 16; ++i) fds.push_back(skelvar::testing::ConnectLoopback(e.port()));
         e.Shows("Accept error", 10s);
         for (int fd : fds) ::close(fd);
         e.Stop();
         return e.Transcript();
       }},
      {"certificate files changed half-way",
       {"Failed to reload the TLS certificate, keeping the previous one: ..."},
       false,
       [tls](Context& c) {
         if (!MakeCertificate(c.dir, "a") || !MakeCertificate(c.dir, "b"))
           return std::string("openssl failed");
         c.dir.Write("web.yml", tls);
         Exporter e(c.dir, {.settings = "web_config_file: @DIR@/web.yml\n"});
         e.Shows("Runing  skelvar_exporter");
         e.Note(HttpsStatus(e.port(), "/healthz"));
         // A new certificate whose key has not come yet.
         c.dir.Write("a.crt", ReadFile(c.dir.path() + "/b.crt"));
         e.Note(HttpsStatus(e.port(), "/healthz"));
         e.Shows("Failed to reload the TLS certificate", 5s);
         e.Stop();
         return e.Transcript();
       }},
      {"the metrics path's bucket empty",
       {"429 rate limited"},
       false,
       [](Context& c) {
         Exporter e(c.dir, {.flags = {"--use_ratelimit", "--rate_limit_size=1",
                                      "--rate_limit_interval=1h"}});
         if (e.Serving()) {
           e.Scrape();
           e.Scrape();
         }
         e.Stop();
         return e.Transcript();
       }},
      {"a rate limit that cannot be built",
       {"ratelimit middleware init error: ..."},
       false,
       [](Context& c) {
         return StartAndStop(c, {.flags = {"--use_ratelimit", "--rate_limit_size=0"}});
       }},
      {"the web configuration's rate limit",
       {"429 Too Many Requests"},
       false,
       [](Context& c) {
         c.dir.Write("web.yml", "rate_limit:\n  interval: 1h\n  burst: 1\n");
         Exporter e(c.dir, {.settings = "web_config_file: @DIR@/web.yml\n"});
         e.Shows("Runing  skelvar_exporter");
         e.Get("/healthz");
         e.Get("/healthz");
         e.Stop();
         return e.Transcript();
       }},
      {"SIGHUP with a web configuration",
       {"Reloaded the web configuration from FILE (...)"},
       false,
       [](Context& c) {
         return Reload(c, "http_server_config:\n  http2: false\n", "",
                       "Reloaded the web configuration");
       }},
      {"a web configuration that became invalid",
       {"Failed to reload the web configuration, refusing every request until it is valid again: "
        "..."},
       false,
       [](Context& c) {
         return Reload(c, "http_server_config:\n  http2: false\n",
                       "http_server_config:\n  http3: false\n",
                       "Failed to reload the web configuration");
       }},
      {"a rate limit changed while serving",
       {"web config file FILE: rate_limit changed; it is taken at start only, ..."},
       false,
       [](Context& c) {
         return Reload(c, "rate_limit:\n  interval: 1h\n  burst: 100\n",
                       "rate_limit:\n  interval: 1h\n  burst: 50\n", "rate_limit changed");
       }},
      {"SIGHUP without a web configuration",
       {"No web configuration file is set (web_config_file): nothing to reload"},
       false,
       [](Context& c) { return Reload(c, "", "", "nothing to reload"); }},
      {"plain HTTP on the TLS listener",
       {"400 Client sent an HTTP request to an HTTPS server."},
       false,
       [tls](Context& c) {
         if (!MakeCertificate(c.dir, "a")) return std::string("openssl failed");
         c.dir.Write("web.yml", tls);
         Exporter e(c.dir, {.settings = "web_config_file: @DIR@/web.yml\n"});
         e.Shows("Runing  skelvar_exporter");
         e.Get("/healthz");
         e.Stop();
         return e.Transcript();
       }},
      {"a request head over 1 MiB",
       {"HTTP 431"},
       false,
       [](Context& c) {
         Exporter e(c.dir, {});
         if (e.Serving()) e.Get("/healthz", "X-Big: " + std::string(size_t{1} << 20, 'x') + "\r\n");
         e.Stop();
         return e.Transcript();
       }},
  };
}

// Quotes of the document that no case produces, and why.
const std::vector<std::pair<std::string, std::string>> kNotProduced = {
    {"...: the processes a worker starts may outlive a killed exporter",
     "the guard process fails to start only when fork fails in a process that must still "
     "start its threads"},
    {"failed to raise the limit on open files: ...",
     "raising the soft limit to the hard one fails only under a policy that forbids it"},
    {"... could not be started (...); trying again every second",
     "a new guard fails to start only when fork fails in the running service"},
};

// One group of situations: each one's quotes are in the document, and the exporter, put in
// the situation, logs them in that order.
void Check(const std::vector<Situation>& situations) {
  const std::string doc = Squeezed(DocText(kDoc));
  static int n = 0;
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.name);
    for (const std::string& quote : s.quotes) {
      // The notes of answers ("HTTP 431 ...") are the test's; the document quotes the rest.
      std::string quoted = quote.rfind("HTTP ", 0) == 0 ? quote.substr(5) : quote;
      EXPECT_NE(doc.find(Squeezed(quoted)), std::string::npos)
          << kDoc << " no longer quotes: " << quoted;
    }
    Context c;
    c.queue = "docs.troubleshooting." + std::to_string(n++);
    if (s.broker) {
      c.broker = Broker();
      ASSERT_NE(c.broker, nullptr);
    }
    const std::string transcript = s.run(c);
    if (transcript.rfind("(", 0) == 0) {
      std::cout << "[ NOTE     ] " << s.name << ": " << transcript << "\n";
      continue;
    }
    EXPECT_EQ(MissingInOrder(transcript, s.quotes), "") << "--- transcript:\n" << transcript;
  }
}

TEST(TroubleshootingTest, StartUp) { Check(StartUp()); }
TEST(TroubleshootingTest, EveryScrapeTheBroker) { Check(BrokerSteps()); }
TEST(TroubleshootingTest, EveryScrapeTheConsumerConfiguration) { Check(ConsumerConfiguration()); }
TEST(TroubleshootingTest, EveryMessage) { Check(Messages()); }
TEST(TroubleshootingTest, Stopping) { Check(Stopping()); }
TEST(TroubleshootingTest, Http) { Check(Http()); }

// Every bullet that opens with a quote opens with one that a case produces, or one that
// says why it cannot be produced here.
TEST(TroubleshootingTest, EveryQuotedBulletIsChecked) {
  std::vector<std::string> produced;
  for (const auto& group :
       {StartUp(), BrokerSteps(), ConsumerConfiguration(), Messages(), Stopping(), Http()}) {
    for (const Situation& s : group) {
      for (const std::string& q : s.quotes) produced.push_back(Squeezed(q));
    }
  }
  const std::string doc = DocText(kDoc);
  for (const auto& [quote, why] : kNotProduced) {
    EXPECT_NE(Squeezed(doc).find(Squeezed(quote)), std::string::npos)
        << kDoc << " no longer quotes: " << quote;
    produced.push_back(Squeezed(quote));
  }
  int bullets = 0;
  for (size_t at = doc.find("\n- `"); at != std::string::npos; at = doc.find("\n- `", at + 1)) {
    size_t start = at + 4;
    std::string first = Squeezed(doc.substr(start, doc.find('`', start) - start));
    ++bullets;
    EXPECT_TRUE(std::find(produced.begin(), produced.end(), first) != produced.end())
        << "no case produces the bullet's quote: " << first;
  }
  EXPECT_GT(bullets, 40) << "the bullets of " << kDoc << " were not found";
}

}  // namespace
}  // namespace skelvar::docs
