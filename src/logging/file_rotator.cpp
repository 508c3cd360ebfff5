#include "logging/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace skelvar::log {

namespace {

Error PathError(std::string_view op, const std::string& path, int errnum) {
  return Error::FromErrno(errnum, std::string(op) + " " + path);
}

}  // namespace

std::shared_ptr<FileRotator> FileRotator::NewFileRotator(std::string path, int64_t max_size,
                                                         std::chrono::nanoseconds max_age) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);  // failure shows up when opening
      if (!ec) ::chmod(dir.c_str(), 0755);
    }
  }
  return std::shared_ptr<FileRotator>(new FileRotator(std::move(path), max_size, max_age));
}

FileRotator::FileRotator(std::string path, int64_t max_size, std::chrono::nanoseconds max_age)
    : basePath_(std::move(path)), maxSize_(max_size), maxAge_(max_age) {}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::string FileRotator::getLogPath(int i) const { return basePath_ + "." + std::to_string(i); }

Error FileRotator::setupCurrent() {
  if (current_ >= 0) return Error();
  struct stat st;
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", basePath_, errno);
    int fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return PathError("open", basePath_, errno);
    current_ = fd;
    startTime_ = std::chrono::system_clock::now();
    return Error();
  }
  int fd = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return PathError("open", basePath_, errno);
  current_ = fd;
  size_ = st.st_size;
  startTime_ = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return Error();
}

bool FileRotator::shouldRotate() const {
  if (size_ > maxSize_) return true;
  return std::chrono::system_clock::now() - startTime_ > maxAge_;
}

Error FileRotator::rotate() {
  if (current_ >= 0) {
    if (::close(current_) != 0) {
      int e = errno;
      current_ = -1;  // the descriptor is gone either way; reopen on the next write
      return PathError("close", basePath_, e);
    }
    current_ = -1;
  }
  for (int i = keepFiles_ - 1; i >= 1; --i) {
    std::string path = getLogPath(i);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    if (i == keepFiles_ - 1) {
      if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
    } else {
      std::string next = getLogPath(i + 1);
      if (::rename(path.c_str(), next.c_str()) != 0)
        return Error::FromErrno(errno, "rename " + path + " " + next);
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0)
    return Error::FromErrno(errno, "rename " + basePath_ + " " + first);
  int fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", basePath_, errno);
  current_ = fd;
  size_ = 0;
  startTime_ = std::chrono::system_clock::now();
  return Error();
}

std::pair<size_t, Error> FileRotator::Write(std::string_view data) {
  if (Error err = setupCurrent()) return {0, err};
  if (shouldRotate()) {
    if (Error err = rotate()) return {0, err};
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(current_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      size_ += static_cast<int64_t>(done);
      return {done, PathError("write", basePath_, e)};
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return {done, Error()};
}

Error FileRotator::Close() {
  if (current_ < 0) return Error();
  int fd = current_;
  current_ = -1;
  if (::close(fd) != 0) return PathError("close", basePath_, errno);
  return Error();
}

}  // namespace skelvar::log
