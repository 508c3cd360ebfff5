// FileRotator: the service log's file destination. Appends to one file and, before a
// write, moves it aside when it has grown past a size limit or become older than an age
// limit, keeping the current file plus four numbered older ones (".1" newest .. ".4").
// No lock of its own: the logger calls Write one line at a time.
//
// Failures come back from Write as the operating system reported them ("open PATH: ...",
// "rename OLD NEW: ...", "write PATH: ..."); the rotator prints nothing itself.
//
// Recovery: whatever step of a rotation fails, the rotator is left without an open file,
// so the next Write opens the base path again (appending, with its size and modification
// time) and retries the rotation from there. A transient failure (a full disk, a rename
// refused for a moment) therefore costs the lines written while it lasts, never the rest
// of the process's log. Files already renamed by the failed attempt stay renamed.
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
  // Number of generations kept on disk, the current file included.
  static constexpr int kKeepFiles = 5;

  // Creates the file's directory (mode 0755 less the umask, with parents) when missing;
  // never fails: a directory that cannot be made shows up as an open error on Write.
  static std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                                     std::chrono::nanoseconds max_age);
  ~FileRotator();
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Rotates first when a limit is passed, then writes `data` to the current file.
  // Returns the bytes written and the error, as the operating system reported it.
  std::pair<size_t, Error> Write(std::string_view data);
  // Closes the current file, if one is open.
  Error Close();

  // "%s.%d" of the base path and i.
  std::string GetLogPath(int i) const;

  const std::string& basePath() const { return basePath_; }
  // Bytes in the current file as counted in memory.
  int64_t size() const { return size_; }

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
  // Nanoseconds since the Unix epoch, wide enough for any modification time a file
  // system can report, so that the age test cannot overflow.
  __int128 startTime_ = 0;
  int keepFiles_ = kKeepFiles;
};

}  // namespace skelvar::log
