#include "logging/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/file_io.h"

namespace skelvar::log {

namespace {

constexpr __int128 kNanosPerSecond = 1000000000;

__int128 ToNanos(const struct timespec& ts) {
  return static_cast<__int128>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

__int128 NowNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ToNanos(ts);
}

// mkdir -p with `mode` for every directory it makes, like Go's os.MkdirAll: the umask
// applies to each one. Errors are left for the later open to report.
void MakeDirectories(const std::string& dir, mode_t mode) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return;
  }
}

int CreateTruncated(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

}  // namespace

std::shared_ptr<FileRotator> FileRotator::NewFileRotator(std::string path, int64_t max_size,
                                                         std::chrono::nanoseconds max_age) {
  auto slash = path.rfind('/');
  // No slash: the current directory, which exists. A leading slash only: the root.
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirectories(dir, 0755);
  }
  return std::shared_ptr<FileRotator>(new FileRotator(std::move(path), max_size, max_age));
}

FileRotator::FileRotator(std::string path, int64_t max_size, std::chrono::nanoseconds max_age)
    : basePath_(std::move(path)), maxSize_(max_size), maxAge_(max_age) {}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::string FileRotator::GetLogPath(int i) const { return basePath_ + "." + std::to_string(i); }

Error FileRotator::setupCurrent() {
  if (current_ >= 0) return Error();
  struct stat st;
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::FromErrno(errno, "stat " + basePath_);
    // A missing file does not reset the count: after a failed re-creation during a
    // rotation the old count may still be over the limit and rotate this file at once.
    int fd = CreateTruncated(basePath_);
    if (fd < 0) return Error::FromErrno(errno, "open " + basePath_);
    current_ = fd;
    startTime_ = NowNanos();
    return Error();
  }
  int fd = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + basePath_);
  current_ = fd;
  size_ = st.st_size;
  startTime_ = ToNanos(st.st_mtim);
  return Error();
}

bool FileRotator::shouldRotate() const {
  if (size_ > maxSize_) return true;
  return NowNanos() - startTime_ > static_cast<__int128>(maxAge_.count());
}

Error FileRotator::rotate() {
  if (current_ >= 0) {
    int fd = current_;
    // Linux releases the descriptor even when close reports an error, so it must not be
    // used again; the next Write reopens the base path instead.
    current_ = -1;
    if (::close(fd) != 0) return Error::FromErrno(errno, "close " + basePath_);
  }
  // Oldest first, so that no rename lands on a file that is still to be moved.
  for (int i = keepFiles_ - 1; i >= 1; --i) {
    std::string path = GetLogPath(i);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    if (i == keepFiles_ - 1) {
      if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove " + path);
    } else {
      std::string next = GetLogPath(i + 1);
      if (::rename(path.c_str(), next.c_str()) != 0)
        return Error::FromErrno(errno, "rename " + path + " " + next);
    }
  }
  std::string first = GetLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0)
    return Error::FromErrno(errno, "rename " + basePath_ + " " + first);
  int fd = CreateTruncated(basePath_);
  if (fd < 0) return Error::FromErrno(errno, "open " + basePath_);
  current_ = fd;
  size_ = 0;
  startTime_ = NowNanos();
  return Error();
}

std::pair<size_t, Error> FileRotator::Write(std::string_view data) {
  if (Error err = setupCurrent()) return {0, err};
  if (shouldRotate()) {
    if (Error err = rotate()) return {0, err};
  }
  WriteOutcome written = WriteAll(current_, data);
  // Bytes that did reach the file count against the limit, also after a failure.
  size_ += static_cast<int64_t>(written.written);
  if (written.err != 0)
    return {written.written, Error::FromErrno(written.err, "write " + basePath_)};
  return {written.written, Error()};
}

Error FileRotator::Close() {
  if (current_ < 0) return Error();
  int fd = current_;
  current_ = -1;
  if (::close(fd) != 0) return Error::FromErrno(errno, "close " + basePath_);
  return Error();
}

}  // namespace skelvar::log
