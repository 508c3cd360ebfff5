// FileRotator: the service log's file destination. Appends to one file and, before a
// write, moves it aside when it has grown past a size limit or become older than an age
// limit, keeping the current file plus four numbered older ones (".1" newest .. ".4").
// No lock of its own: the logger calls Write one line at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace skelvar::log {

class FileRotator {
 public:
  // Creates the file's directory (mode 0755, with parents) when missing; never fails.
  static std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                                     std::chrono::nanoseconds max_age);
  ~FileRotator();
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Bytes written and the error, as the operating system reported it.
  std::pair<size_t, Error> Write(std::string_view data);
  Error Close();

  // "%s.%d" of the base path and i.
  std::string getLogPath(int i) const;

 private:
  FileRotator(std::string path, int64_t max_size, std::chrono::nanoseconds max_age);
  Error setupCurrent();
  bool shouldRotate() const;
  Error rotate();

  std::string basePath_;
  int64_t maxSize_;
  std::chrono::nanoseconds maxAge_;
  int current_ = -1;  // file descriptor, -1 when none
  int64_t size_ = 0;
  std::chrono::system_clock::time_point startTime_;
  int keepFiles_ = 5;
};

}  // namespace skelvar::log
