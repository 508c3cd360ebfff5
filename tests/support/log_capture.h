// A fixture that captures the service log's lines (in whatever layout is current) for the
// life of each test, at debug level.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace skelvar::testing {

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    log::SetLevel(log::Level::kDebug);
    log::SetOutputForTesting([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    log::SetOutputForTesting(nullptr);
    log::ResetForTesting();
  }
  // Index of the first captured line containing `text`, or -1.
  int LineWith(std::string_view text) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> lines;
};

}  // namespace skelvar::testing
