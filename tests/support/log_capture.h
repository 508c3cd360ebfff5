// Captures of the service log's lines (in whatever layout is current): a fixture for the
// life of each test, at debug level, and an object for the life of a scope that other
// threads may log into.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "logging/logger.h"

namespace skelvar::testing {

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    log::SetLevel(log::Level::kDebug);
    log::SetOutputForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::SetOutputForTesting(nullptr);
    log::ResetForTesting();
  }
  // Index of the first captured line containing `text`, or -1.
  int LineWith(std::string_view text) const {
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> lines_;
};

class CapturedLog {
 public:
  CapturedLog() {
    log::SetOutputForTesting([this](std::string_view line) {
      MutexLock lock(&mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { log::SetOutputForTesting(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> Lines() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return lines_;
  }
  std::string Text() const EXCLUDES(mu_) {
    std::string all;
    for (const std::string& line : Lines()) all += line;
    return all;
  }
  void Clear() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    lines_.clear();
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace skelvar::testing
