// Fixtures shared by the message-processing tests: an in-memory delivery and the descriptors
// this process holds. Temp directories and files come from support/temp_dir.h and
// support/files.h, python3 as a reader of what is written from support/python_probe.h.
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

#include "queue/delivery.h"
#include "support/files.h"
#include "support/python_probe.h"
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

}  // namespace skelvar::testing
