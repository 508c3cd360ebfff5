// Fixtures for the front's process-level tests: a temp directory, free loopback ports, a
// child process (the exporter, a Prometheus server, a browser) that is always stopped,
// and small HTTP helpers with polling. Everything is bounded in time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"

extern char** environ;

namespace skelvar::front_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "skelvar-front-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A port nothing listens on right now (bound to 0, read back, released).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A child with standard output and error in files. Stopped (SIGTERM, then SIGKILL) when
// destroyed.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out, const fs::path& err,
        std::map<std::string, std::string> extra_env = {})
      : out_(out), err_(err) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (!extra_env.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      spawn_error_ = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    }
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& spawn_error() const { return spawn_error_; }

  // Waits up to `timeout` for the child to end by itself; its status, or -1.
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return exit_status_;
  }
  // Ends the child's process group: SIGTERM, and SIGKILL after five seconds.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (Wait(5s) < 0) {
      ::kill(-pid_, SIGKILL);
      Wait(5s);
    }
  }

  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
  fs::path out_, err_;
  std::string spawn_error_;
};

// One GET on a new connection; status 0 when nothing answered.
inline http::testing::ClientResponse HttpGet(int port, const std::string& target) {
  try {
    http::testing::Client client(port);
    return client.Get(target);
  } catch (const std::exception&) {
    return {};
  }
}

// Polls `ready` every 100 ms until it holds or `timeout` passes.
inline bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

// Starts the built exporter on a free loopback port, its log in `dir`, with no collector
// settings (the consume cycle stays off: no broker is needed). Extra flags go after
// --config. Fails the calling test when it does not answer /healthz within 20 s.
class Exporter {
 public:
  Exporter(const TempDir& dir, std::vector<std::string> flags = {}) : port_(FreePort()) {
    WriteFile(dir / "exporter.yaml", "address: 127.0.0.1\nport: " + std::to_string(port_) +
                                         "\nlog:\n  level: debug\n  log_path: " +
                                         (dir / "exporter.log").string() + "\n");
    std::vector<std::string> argv{SKELVAR_EXPORTER_BIN, "--config",
                                  (dir / "exporter.yaml").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child_ = std::make_unique<Child>(
        argv, dir / "exporter.out", dir / "exporter.err",
        std::map<std::string, std::string>{
            {"SKELVAR_COLLECTOR_CONFIG", (dir / "no-collector-settings.yaml").string()}});
    ready_ = child_->started() &&
             WaitUntil(20s, [&] { return HttpGet(port_, "/healthz").status == 200; });
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // For failure messages.
  std::string Output() const {
    return "stdout:\n" + child_->Stdout() + "\nstderr:\n" + child_->Stderr() + "\n" +
           child_->spawn_error();
  }

 private:
  int port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace skelvar::front_testing
