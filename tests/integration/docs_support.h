// Fixtures of the documentation tests: the documents' texts, their quotes as patterns over
// what the exporter printed, and the built exporter started in the situation a document
// describes, with everything it printed and answered kept as one transcript.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/rabbitmq.h"

namespace skelvar::docs {

using namespace std::chrono_literals;
using skelvar::testing::HttpAnswer;
using skelvar::testing::Process;
using skelvar::testing::RabbitMq;
using skelvar::testing::TempDir;

inline const std::string kSource = SKELVAR_SOURCE_DIR;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A document of the tree by its path there ("docs/troubleshooting.md").
inline std::string DocText(const std::string& name) { return ReadText(kSource + "/" + name); }

// Every run of blanks, tabs and line ends as one blank: a quote may wrap anywhere in the
// Markdown source.
inline std::string Squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\t' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// What the exporter printed, one logical line a line: a line indented below another (the
// lines of a decoding error) continues it, also where the start-up layout escapes the line
// end as "\n"; blanks in runs as one.
inline std::string Logical(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 2 < text.size() && text[i + 1] == 'n' && text[i + 2] == ' ') {
      c = ' ';
      ++i;
    }
    if (c == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) c = ' ';
    if (c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

// The words the documents put where the exporter prints its own value.
inline bool IsPlaceholder(const std::string& word) {
  static const char* kWords[] = {"PATH", "FILE", "NAME", "ADDRESS", "HOST",   "PORT",    "N",
                                 "X",    "S",    "V",    "LINE",    "COLUMN", "DURATION"};
  for (const char* w : kWords) {
    if (word == w) return true;
  }
  return false;
}

// A quote as a pattern over one logical line: "..." stands for any text, a placeholder
// word (a run of capitals that is one of IsPlaceholder's) for a word without blanks.
inline std::regex PatternOf(const std::string& quote) {
  const std::string q = Squeezed(quote);
  std::string re;
  auto literal = [&re](char c) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re.push_back('\\');
    re.push_back(c);
  };
  for (size_t i = 0; i < q.size();) {
    if (q.compare(i, 3, "...") == 0) {
      re += "[^\\n]*?";
      i += 3;
      continue;
    }
    if (q[i] >= 'A' && q[i] <= 'Z' &&
        (i == 0 || !std::isalnum(static_cast<unsigned char>(q[i - 1])))) {
      size_t end = i;
      while (end < q.size() && ((q[end] >= 'A' && q[end] <= 'Z') || q[end] == '_')) ++end;
      if (IsPlaceholder(q.substr(i, end - i))) {
        re += "[^\\s]+?";
        i = end;
        continue;
      }
    }
    literal(q[i++]);
  }
  return std::regex(re);
}

// The first of `quotes` that `transcript` does not show after the ones before it, or ""
// when it shows them all in this order.
inline std::string MissingInOrder(const std::string& transcript,
                                  const std::vector<std::string>& quotes) {
  const std::string text = Logical(transcript);
  auto from = text.cbegin();
  for (const std::string& quote : quotes) {
    std::smatch m;
    if (!std::regex_search(from, text.cend(), m, PatternOf(quote))) return quote;
    from = m[0].second;
  }
  return "";
}

// Polls `done` every 50 ms until it holds or `limit` has passed.
inline bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Writes an executable script.
inline std::string Script(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.Write(name, text);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Publishing to `queue` through the default exchange.
inline skelvar::testing::PublishOptions ToQueue(const std::string& queue) {
  skelvar::testing::PublishOptions options;
  options.routing_key = queue;
  return options;
}

// The binary's broker; fails the calling test (through the returned null) with the reason.
inline RabbitMq* Broker() {
  std::string why;
  RabbitMq* broker = RabbitMq::Get(&why);
  EXPECT_NE(broker, nullptr) << "the test broker could not start: " << why;
  return broker;
}

// How the exporter is started. The settings file holds a free port and a log file in the
// case's directory first, then `settings`; by default the collector reads it too. In
// `settings`, "@PORT@" stands for that port and "@DIR@" for the case's directory.
struct Setup {
  std::string settings = "";
  bool header = true;  // false: the settings file is `settings` alone
  // The collector's own file: its text, or kSameFile, or kNoFile (a path with nothing).
  std::string collector = kSameFile;
  std::vector<std::string> flags = {};          // after --config FILE
  std::map<std::string, std::string> env = {};  // besides SKELVAR_COLLECTOR_CONFIG
  std::vector<std::string> wrapper = {};        // runs the exporter (setpriv, prlimit, ...)
  bool config_flag = true;                      // false: --config is left to `flags`
  static inline const std::string kSameFile = "@same";
  static inline const std::string kNoFile = "@none";
};

// Runs the exporter as an unprivileged user when the test runs as root, so that what
// root may do (write anywhere, bind any port) fails as it does for everyone else. The
// case's directory is opened to that user.
inline std::vector<std::string> AsUnprivileged(const TempDir& dir) {
  if (::geteuid() != 0) return {};
  ::chmod(dir.path().c_str(), 0777);
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

class Exporter {
 public:
  Exporter(const TempDir& dir, const Setup& setup) : port_(skelvar::testing::FreePort()) {
    std::string text = setup.settings;
    if (setup.header) {
      text = "port: @PORT@\nlog:\n  log_path: @DIR@/exporter.log\n" + text;
    }
    config_ = dir.Write("skelvar-exporter.yaml", Filled(text, dir));
    ::chmod(config_.c_str(), 0644);
    std::string collector = config_;
    if (setup.collector == Setup::kNoFile) {
      collector = dir.path() + "/no-collector-settings.yaml";
    } else if (setup.collector != Setup::kSameFile) {
      collector = dir.Write("collector.yaml", Filled(setup.collector, dir));
      ::chmod(collector.c_str(), 0644);
    }
    std::map<std::string, std::string> env = setup.env;
    env["SKELVAR_COLLECTOR_CONFIG"] = collector;
    std::vector<std::string> args(setup.wrapper.begin(), setup.wrapper.end());
    args.push_back(skelvar::testing::ExporterPath());
    if (setup.config_flag) args.insert(args.end(), {"--config", config_});
    args.insert(args.end(), setup.flags.begin(), setup.flags.end());
    const std::string program = args.front();
    args.erase(args.begin());
    auto started = Process::Start(program, args, env, dir.path());
    if (!started.ok()) {
      notes_ = "the exporter did not start: " + started.error().text() + "\n";
      return;
    }
    process_ = std::move(*started);
  }
  ~Exporter() {
    if (process_ && process_->Running()) {
      process_->Signal(SIGKILL);
      process_->Wait(10s);
    }
  }

  int port() const { return port_; }
  const std::string& config() const { return config_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  Process* process() { return process_.get(); }

  // Waits until /healthz answers; false when the process ended or 20 s passed first.
  bool Serving() {
    return process_ &&
           WaitUntil(20s,
                     [this] {
                       auto health = skelvar::testing::HttpGet(port_, "/healthz", 1s);
                       return (health.ok() && health->status == 200) || !process_->Running();
                     }) &&
           process_->Running();
  }

  // A GET, its answer noted in the transcript as "HTTP STATUS BODY" (the body's first
  // line, whole for the metrics path).
  HttpAnswer Get(const std::string& target, const std::string& headers = "",
                 std::chrono::milliseconds timeout = 20s) {
    auto r = skelvar::testing::HttpGet(port_, target, timeout, headers);
    HttpAnswer answer;
    if (r.ok()) answer = *r;
    std::string body = r.ok() ? answer.body : r.error().text();
    if (target != "/metrics") body = body.substr(0, body.find('\n'));
    Note("HTTP " + std::to_string(answer.status) + " " + body);
    return answer;
  }
  HttpAnswer Scrape(const std::string& headers = "") { return Get("/metrics", headers); }

  // Waits for `text` on standard output or error.
  bool Shows(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return process_ && WaitUntil(limit, [&] {
             return process_->Stdout().find(text) != std::string::npos ||
                    process_->Stderr().find(text) != std::string::npos;
           });
  }

  bool Signal(int signal) { return process_ && process_->Signal(signal); }
  // SIGTERM, then waits; the exit code, or -2 when it did not end within `limit`.
  int Stop(std::chrono::milliseconds limit = 30s) {
    if (!process_) return -2;
    if (process_->Running()) process_->Signal(SIGTERM);
    return Wait(limit);
  }
  int Wait(std::chrono::milliseconds limit = 30s) {
    if (!process_ || !process_->Wait(limit)) return -2;
    return process_->ExitCode();
  }

  void Note(const std::string& line) { notes_ += line + "\n"; }
  // Standard error (where start-up writes first), standard output, then the notes.
  std::string Transcript() const {
    if (!process_) return notes_;
    return process_->Stderr() + "\n" + process_->Stdout() + "\n" + notes_;
  }

 private:
  std::string Filled(std::string text, const TempDir& dir) const {
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"@PORT@", std::to_string(port_)},
          {"@DIR@", dir.path()}}) {
      for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), value);
    }
    return text;
  }

  int port_;
  std::string config_;
  std::unique_ptr<Process> process_;
  std::string notes_;
};

}  // namespace skelvar::docs
