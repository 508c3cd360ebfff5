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

#include "support/exporter_process.h"
#include "support/files.h"
#include "support/http_get.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace skelvar::docs {

using namespace std::chrono_literals;
using skelvar::testing::HttpAnswer;
using skelvar::testing::Process;
using skelvar::testing::RabbitMq;
using skelvar::testing::ReadFile;
using skelvar::testing::TempDir;
using skelvar::testing::WaitUntil;

inline const std::string kSource = SKELVAR_SOURCE_DIR;

// A document of the tree by its path there ("docs/troubleshooting.md").
inline std::string DocText(const std::string& name) { return ReadFile(kSource + "/" + name); }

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

// Writes an executable script.
inline std::string Script(const TempDir& dir, const std::string& name, const std::string& text) {
  return skelvar::testing::WriteScript(dir / name, text);
}

// Publishing to `queue` through the default exchange.
inline skelvar::testing::PublishOptions ToQueue(const std::string& queue) {
  skelvar::testing::PublishOptions options;
  options.routing_key = queue;
  return options;
}

// The binary's broker; fails the calling test (through the returned null) with the reason.
inline RabbitMq* Broker() { return RabbitMq::Require(); }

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
  static inline const std::string kSameFile = skelvar::testing::ExporterProcess::kSameFile;
  static inline const std::string kNoFile = skelvar::testing::ExporterProcess::kNoFile;
};

// Runs the exporter as an unprivileged user when the test runs as root, so that what
// root may do (write anywhere, bind any port) fails as it does for everyone else. The
// case's directory is opened to that user.
inline std::vector<std::string> AsUnprivileged(const TempDir& dir) {
  if (::geteuid() != 0) return {};
  ::chmod(dir.path().c_str(), 0777);
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// The exporter in a document's situation, with what it printed and answered kept as one
// transcript.
class Exporter : public skelvar::testing::ExporterProcess {
 public:
  Exporter(const TempDir& dir, const Setup& setup) : ExporterProcess(dir, Settings(setup)) {
    if (!started()) notes_ = Output();
  }

  // A GET, its answer noted in the transcript as "HTTP STATUS BODY" (the body's first
  // line, whole for the metrics path).
  HttpAnswer Get(const std::string& target, const std::string& headers = "",
                 std::chrono::milliseconds timeout = 20s) {
    auto r = skelvar::testing::HttpGet(port(), target, timeout, headers);
    HttpAnswer answer;
    if (r.ok()) answer = *r;
    std::string body = r.ok() ? answer.body : r.error().text();
    if (target != "/metrics") body = body.substr(0, body.find('\n'));
    Note("HTTP " + std::to_string(answer.status) + " " + body);
    return answer;
  }
  HttpAnswer Scrape(const std::string& headers = "") { return Get("/metrics", headers); }

  // SIGTERM, then waits; the exit code, or -2 when it did not end within `limit`.
  int Stop(std::chrono::milliseconds limit = 30s) { return ExporterProcess::Stop(limit); }
  int Wait(std::chrono::milliseconds limit = 30s) { return ExporterProcess::Wait(limit); }

  void Note(const std::string& line) { notes_ += line + "\n"; }
  // Standard error (where start-up writes first), standard output, then the notes.
  std::string Transcript() const {
    if (!started()) return notes_;
    return process().Stderr() + "\n" + process().Stdout() + "\n" + notes_;
  }

 private:
  static Options Settings(const Setup& setup) {
    Options o;
    o.settings = setup.settings;
    if (setup.header)
      o.settings = "port: @PORT@\nlog:\n  log_path: @DIR@/exporter.log\n" + o.settings;
    o.collector = setup.collector;
    o.config_flag = setup.config_flag;
    o.flags = setup.flags;
    o.env = setup.env;
    o.wrapper = setup.wrapper;
    o.terminate_at_end = false;
    return o;
  }

  std::string notes_;
};

}  // namespace skelvar::docs
