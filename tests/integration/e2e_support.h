// Fixtures of the end-to-end tests: the built exporter started with temp settings against
// the binary's throwaway RabbitMQ, a recording worker, and what the tests read back
// (scrape samples, the process's descriptors and threads, queue depths). Every wait is
// bounded.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "support/exporter_process.h"
#include "support/files.h"
#include "support/http_get.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace skelvar::e2e {

using namespace std::chrono_literals;
using skelvar::testing::HttpAnswer;
using skelvar::testing::Process;
using skelvar::testing::RabbitMq;
using skelvar::testing::ReadFile;
using skelvar::testing::TempDir;
using skelvar::testing::WaitUntil;

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The binary's broker; fails the calling test (through the returned null) with the reason.
inline RabbitMq* Broker() { return RabbitMq::Require(); }

// Entries of a /proc directory (descriptors, threads) of `pid`; -1 when unreadable.
inline int CountEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}
inline int OpenDescriptors(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/fd");
}
inline int Threads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

// The value of the sample line that starts with `series` ("name{labels}" as the text
// format writes it), or nullopt when there is none.
inline std::optional<double> Sample(const std::string& exposition, const std::string& series) {
  for (const std::string& line : Lines(exposition)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// The recording worker (Debian's own python3: a version-manager shim in PATH would cost
// seconds per message). One line per message, appended to $E2E_RECORD as tab-separated
// key=value pairs: what the worker received, flattened (body, mode, args, each property,
// each header as header.NAME, each delivery_info field). The body may steer the worker
// with "exit=N" and "sleep=S" words; "started" and "finished" lines mark a sleeping run.
inline constexpr const char* kRecordingWorker = R"PY(#!/usr/bin/python3
import base64, json, os, sys, time, zlib
from datetime import datetime

def flatten(out, meta):
    for k, v in (meta.get("properties") or {}).items():
        if k == "application_headers":
            for hk, hv in (v or {}).items():
                out["header." + hk] = json.dumps(hv) if not isinstance(hv, str) else hv
        elif k == "timestamp":
            out["timestamp"] = str(int(datetime.fromisoformat(v.replace("Z", "+00:00")).timestamp()))
        else:
            out[k] = str(v)
    for k, v in (meta.get("delivery_info") or {}).items():
        out["info." + k] = json.dumps(v) if isinstance(v, bool) else str(v)

rec = {}
args = sys.argv[1:]
try:
    meta_file = os.fdopen(3, "rb")
except OSError:
    meta_file = None
if meta_file is not None:
    rec["mode"] = "pipe"
    body = sys.stdin.buffer.read()
    flatten(rec, json.loads(meta_file.read().decode("utf-8")))
else:
    rec["mode"] = "argument"
    payload = base64.b64decode(args[-1]) if args else b""
    args = args[:-1]
    if os.environ.get("E2E_COMPRESSED") == "1":
        payload = zlib.decompress(payload)
    if payload.startswith(b'{"properties":'):
        envelope = json.loads(payload.decode("utf-8"))
        if list(envelope.keys()) != ["properties", "delivery_info", "body"]:
            rec["envelope_keys"] = ",".join(envelope.keys())
        flatten(rec, envelope)
        body = envelope["body"].encode("utf-8")
    else:
        body = payload
rec["body"] = body.decode("utf-8", "replace")
rec["args"] = " ".join(args)
words = dict(w.split("=", 1) for w in rec["body"].split() if "=" in w)
record = os.environ["E2E_RECORD"]
def append(line):
    with open(record, "a", encoding="utf-8") as f:
        f.write(line + "\n")
if "sleep" in words:
    append("started\t" + words.get("id", ""))
    time.sleep(float(words["sleep"]))
append("\t".join(k + "=" + v.replace("\t", " ").replace("\n", " ") for k, v in sorted(rec.items())))
if "sleep" in words:
    append("finished\t" + words.get("id", ""))
sys.exit(int(words.get("exit", "0")))
)PY";

// One recorded execution, key -> value.
using Record = std::map<std::string, std::string>;

inline std::vector<Record> ReadRecords(const std::string& path) {
  std::vector<Record> out;
  for (const std::string& line : Lines(ReadFile(path))) {
    if (line.rfind("started\t", 0) == 0 || line.rfind("finished\t", 0) == 0) continue;
    Record r;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) {
      size_t eq = field.find('=');
      if (eq != std::string::npos) r[field.substr(0, eq)] = field.substr(eq + 1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// What the exporter is started with. The collector settings and the exporter settings
// share one YAML file, as in a real installation.
struct ExporterOptions {
  std::string url;
  std::string queue;
  std::string executable;
  std::string consumer_conf;  // text of the consumer configuration file; none when empty
  // Named as the consumer configuration instead of a file made from `consumer_conf`.
  std::string consumer_conf_path;
  bool pipe = false;
  bool strict = false;
  bool include_metadata = false;
  std::string extra_yaml;  // further lines of the YAML file (collector settings)
  std::map<std::string, std::string> env;
  std::set<int> closed_std;  // standard descriptors the exporter starts without
};

// The exporter on those settings, serving (see ready()) when the constructor returns.
class Exporter : public skelvar::testing::ExporterProcess {
 public:
  Exporter(const TempDir& dir, const ExporterOptions& options)
      : ExporterProcess(dir, Settings(dir, options)) {}

 private:
  static Options Settings(const TempDir& dir, const ExporterOptions& options) {
    std::string consumer;
    if (!options.consumer_conf_path.empty()) {
      consumer = options.consumer_conf_path;
    } else if (!options.consumer_conf.empty()) {
      consumer = dir.Write("consumer.conf", options.consumer_conf);
    }
    std::ostringstream yaml;
    yaml << "address: 127.0.0.1\nport: @PORT@\nmetricsPath: /metrics\n"
         << "log:\n  level: info\n  log_path: " << dir.path() << "/exporter.log\n"
         << "url: \"" << options.url << "\"\nqueue_name: \"" << options.queue << "\"\n"
         << "executable: \"" << options.executable << "\"\n"
         << "configuration: \"" << consumer << "\"\n"
         << "pipe: " << (options.pipe ? "true" : "false") << "\n"
         << "strict_exit_code: " << (options.strict ? "true" : "false") << "\n"
         << "include_metadata: " << (options.include_metadata ? "true" : "false") << "\n"
         << options.extra_yaml;
    Options o;
    o.settings = yaml.str();
    o.env = options.env;
    o.closed_std = options.closed_std;
    o.wait_serving = true;
    return o;
  }
};

// A consumer configuration naming `queue`, with extra lines appended to its sections.
inline std::string ConsumerConf(const std::string& queue, const std::string& rabbitmq_extra = "",
                                const std::string& rest = "") {
  return "[RabbitMq]\nQueue = " + queue + "\n" + rabbitmq_extra + rest;
}

// Writes the recording worker into `dir` and returns its path.
inline std::string RecordingWorker(const TempDir& dir) {
  return skelvar::testing::WriteScript(dir / "worker.py", kRecordingWorker);
}

// A unique queue name per test, so tests never see each other's messages.
inline std::string QueueName(const std::string& suffix = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("e2e.") + info->test_suite_name() + "." + info->name() + suffix;
  return name;
}

// A fresh, declared queue of the test's own and the recording worker that runs its
// messages: options ready for an Exporter, the record file to read back.
struct RecordedQueue {
  explicit RecordedQueue(RabbitMq& broker, std::string name = QueueName())
      : queue(std::move(name)), record(dir.path() + "/record.txt") {
    broker.DeleteQueue(queue);
    declare_error = broker.DeclareQueue(queue);
    options.url = broker.Uri();
    options.queue = queue;
    options.executable = RecordingWorker(dir);
    options.env["E2E_RECORD"] = record;
  }
  TempDir dir;
  std::string queue;
  std::string record;
  Error declare_error;
  ExporterOptions options;
};

// The broker's client connections (one line each), or -1 when rabbitmqctl failed.
inline int BrokerConnections(const RabbitMq& broker) {
  auto pids = broker.ConnectionPids();
  return pids.ok() ? static_cast<int>(pids->size()) : -1;
}

// Ready plus unacknowledged messages of `queue` as the broker counts them; -1 when
// rabbitmqctl failed or the queue is unknown.
inline int QueueDepth(const RabbitMq& broker, const std::string& queue) {
  auto out = broker.Ctl({"list_queues", "name", "messages"});
  if (!out.ok()) return -1;
  for (const std::string& line : Lines(*out)) {
    size_t tab = line.rfind('\t');
    if (tab != std::string::npos && line.substr(0, tab) == queue) {
      return std::stoi(line.substr(tab + 1));
    }
  }
  return -1;
}

// Scrapes until `done` holds (at most `limit`); the number of scrapes made.
inline int ScrapeUntil(const Exporter& exporter, std::chrono::milliseconds limit,
                       const std::function<bool()>& done) {
  int scrapes = 0;
  WaitUntil(limit, [&] {
    if (done()) return true;
    exporter.Scrape();
    ++scrapes;
    return false;
  });
  return scrapes;
}

// Scrapes exporters 0..count-1 (as `exporter(i)` finds them at that moment) every
// `interval`, each from a thread of its own, until destroyed. Pause(i, true) holds exporter
// i's scrapes off, so that it can be replaced (after a kill, say).
class ScrapeLoops {
 public:
  ScrapeLoops(std::function<Exporter&(size_t)> exporter, size_t count,
              std::chrono::milliseconds interval)
      : exporter_(std::move(exporter)), paused_(count), scraping_(count) {
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i, interval] {
        while (!done_) {
          {
            MutexLock lock(&scraping_[i]);
            if (!paused_[i]) exporter_(i).Scrape();
          }
          std::this_thread::sleep_for(interval);
        }
      });
    }
  }
  ~ScrapeLoops() {
    done_ = true;
    threads_.clear();
  }
  // Returns once a scrape of exporter i that was under way has ended.
  void Pause(size_t i, bool paused) {
    MutexLock lock(&scraping_[i]);
    paused_[i] = paused;
  }

 private:
  std::function<Exporter&(size_t)> exporter_;
  std::atomic<bool> done_{false};
  std::vector<std::atomic<bool>> paused_;
  // Held by thread i while it scrapes.
  std::vector<Mutex> scraping_;
  std::vector<std::jthread> threads_;
};

}  // namespace skelvar::e2e
