// Fixtures shared by the message-processing tests: an in-memory delivery, the descriptors
// this process holds and a JSON probe that runs python3. Temp directories and files come
// from support/temp_dir.h and support/files.h.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "processing/launcher.h"
#include "queue/delivery.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace skelvar::testing {

class FakeDelivery : public queue::Delivery {
 public:
  queue::Properties props;
  queue::Info info;
  std::string body;
  Error settle_error;  // returned by Ack, Nack and Reject
  std::vector<std::string> calls;

  Error Ack() override {
    calls.push_back("Ack");
    return settle_error;
  }
  std::string_view Body() const override { return body; }
  queue::Info Info() const override { return info; }
  Error Nack(bool requeue) override {
    calls.push_back(requeue ? "Nack(true)" : "Nack(false)");
    return settle_error;
  }
  queue::Properties Properties() const override { return props; }
  Error Reject(bool requeue) override {
    calls.push_back(requeue ? "Reject(true)" : "Reject(false)");
    return settle_error;
  }
};

// The descriptors this process has open, from /proc/self/fd.
inline std::vector<int> OpenFds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// Runs a python3 program with `input` on its standard input and returns what it printed;
// a failing program gives "python3 failed: <output>".
inline std::string Python(const std::string& program, const std::string& input) {
  processing::Command cmd;
  cmd.path = "python3";
  cmd.args = {"-c", program};
  cmd.env = processing::ExecutableEnvironment();
  cmd.input = input;
  processing::LaunchResult r = processing::Launch(cmd);
  if (r.ExitCode() != 0) return "python3 failed: " + r.err.text() + ": " + r.output;
  return r.output;
}

// Parses `json` with Python's json module and prints it back as "key1,key2|<canonical>":
// the member order of the top-level object, then the whole document re-encoded with
// sorted keys. Proves the text is valid JSON and shows what it holds.
inline std::string JsonProbe(const std::string& json) {
  return Python(
      "import json,sys\n"
      "d=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "keys=','.join(d.keys()) if isinstance(d,dict) else ''\n"
      "sys.stdout.write(keys+'|'+json.dumps(d,sort_keys=True,ensure_ascii=False))\n",
      json);
}

}  // namespace skelvar::testing
