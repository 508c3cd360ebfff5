#include "processing/child_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_io.h"

namespace skelvar::processing {

namespace {

constexpr size_t kChunk = 64 * 1024;

// The descriptor itself when it is 4 or above, as new ones mostly are (the service holds
// 0..2 and its guard's pipe); otherwise a copy there, so that no dup onto 0..3 in the child
// clobbers another source.
Result<UniqueFd> AboveThree(UniqueFd fd) {
  if (fd.get() >= 4) return fd;
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 4);
  if (copy < 0) return Error::FromErrno(errno, "dup");
  return UniqueFd(copy);
}

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

// For a pipe end this file made: its only status flag is its access mode, which F_SETFL
// leaves alone, so no F_GETFL is needed first.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, O_NONBLOCK); }

}  // namespace

void OutputCollector::Append(std::string_view data) {
  total_ += data.size();
  if (head_.size() < half_) {
    size_t n = std::min(half_ - head_.size(), data.size());
    head_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  tail_.append(data);
  if (tail_.size() > 2 * half_ + kChunk) tail_.erase(0, tail_.size() - half_);
}

std::string OutputCollector::Take() {
  if (tail_.size() > half_) tail_.erase(0, tail_.size() - half_);
  uint64_t dropped = total_ - head_.size() - tail_.size();
  if (dropped > 0) head_ += fmt::format("\n[... {} bytes of output omitted ...]\n", dropped);
  head_ += tail_;
  return std::move(head_);
}

ChildIo::ChildIo(Command& command, size_t output_limit)
    : extra_child_(std::move(command.extra_file)),
      extra_{std::move(command.extra_file_writer), command.extra_file_pending},
      collector_(output_limit) {}

Error ChildIo::PassOn(UniqueFd fd, int target) {
  Result<UniqueFd> usable = AboveThree(std::move(fd));
  if (!usable.ok()) return usable.error();
  child_fds_[target] = usable->get();
  child_side_[target] = std::move(*usable);
  return Error();
}

Error ChildIo::PassNullDevice(int null_fd, int target) {
  if (null_fd >= 4) {
    child_fds_[target] = null_fd;
    return Error();
  }
  UniqueFd fd(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
  if (!fd) return Error::FromErrno(errno, "open /dev/null");
  return PassOn(std::move(fd), target);
}

Error ChildIo::Open(const Command& command, bool collect, int null_fd) {
  if (Error err = OpenInput(command, null_fd)) return err;
  if (Error err = OpenOutput(command, collect)) return err;
  if (!extra_child_) return Error();
  Result<UniqueFd> usable = AboveThree(std::move(extra_child_));
  if (!usable.ok()) return usable.error();
  extra_child_ = std::move(*usable);
  child_fds_[3] = extra_child_.get();
  return Error();
}

// The pipe takes what it holds now, before the child exists: its reading end is still
// open here, so no write can meet a reader that is gone.
Error ChildIo::OpenInput(const Command& command, int null_fd) {
  if (!command.input) return PassNullDevice(null_fd, 0);
  auto p = MakePipe();
  if (!p.ok()) return p.error();
  if (Error err = PassOn(std::move(p->first), 0)) return err;
  stdin_.fd = std::move(p->second);
  stdin_.data = *command.input;
  SetNonBlocking(stdin_.fd.get());
  WriteOutcome written = WriteAll(stdin_.fd.get(), stdin_.data);
  stdin_.data.remove_prefix(written.written);
  if (written.err != 0 && written.err != EAGAIN) {
    SetCopyError(Error::FromErrno(written.err, "write"));
    stdin_.fd.Reset();
  }
  // All of it fits: the child sees the end of its input right after it.
  if (stdin_.data.empty()) stdin_.fd.Reset();
  return Error();
}

// One pipe for both streams when collecting, so the bytes keep their order of arrival;
// otherwise one pipe per distinct sink.
Error ChildIo::OpenOutput(const Command& command, bool collect) {
  auto pipe_to = [this](Writer* sink, int target) -> Error {
    auto p = MakePipe();
    if (!p.ok()) return p.error();
    Result<UniqueFd> writer = AboveThree(std::move(p->second));
    if (!writer.ok()) return writer.error();
    child_fds_[target] = writer->get();
    output_hold_[target - 1] = std::move(*writer);
    drains_.push_back({std::move(p->first), sink});
    return Error();
  };
  if (collect) {
    if (Error err = pipe_to(nullptr, 1)) return err;
    child_fds_[2] = child_fds_[1];
    return Error();
  }
  Writer* sinks[2] = {command.output.get(), command.error_output.get()};
  for (int i = 0; i < 2; ++i) {
    if (sinks[i] == nullptr) {
      // Opened for writing, as the child's output: the shared descriptor is for reading.
      if (Error err = PassNullDevice(-1, 1 + i)) return err;
    } else if (i == 1 && sinks[1] == sinks[0]) {
      child_fds_[2] = child_fds_[1];
    } else if (Error err = pipe_to(sinks[i], 1 + i)) {
      return err;
    }
  }
  return Error();
}

void ChildIo::CloseChildSide(bool hold_output) {
  for (UniqueFd& fd : child_side_) fd.Reset();
  extra_child_.Reset();
  if (!hold_output) ReleaseOutput();
  child_fds_ = {-1, -1, -1, -1};
}

bool ChildIo::ReleaseOutput() {
  bool held = false;
  for (UniqueFd& fd : output_hold_) {
    held = held || fd;
    fd.Reset();
  }
  return held;
}

void ChildIo::StartPumping() {
  if (extra_.fd && extra_.data.empty()) extra_.fd.Reset();
  // The command's writer comes from elsewhere: its other status flags stay.
  if (extra_.fd) {
    int flags = ::fcntl(extra_.fd.get(), F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0)
      ::fcntl(extra_.fd.get(), F_SETFL, flags | O_NONBLOCK);
  }
  for (Drain& d : drains_) SetNonBlocking(d.fd.get());
}

void ChildIo::Watch(std::vector<pollfd>& pfds) {
  watched_feeds_.clear();
  watched_drains_.clear();
  for (Feed* f : {&stdin_, &extra_}) {
    if (!f->fd) continue;
    pfds.push_back({f->fd.get(), POLLOUT, 0});
    watched_feeds_.push_back(f);
  }
  for (Drain& d : drains_) {
    if (!d.fd) continue;
    pfds.push_back({d.fd.get(), POLLIN, 0});
    watched_drains_.push_back(&d);
  }
}

void ChildIo::Pump(const pollfd* pfds) {
  for (Feed* f : watched_feeds_) {
    if ((pfds++)->revents != 0 && f->fd) Write(*f);
  }
  for (Drain* d : watched_drains_) {
    if ((pfds++)->revents != 0 && d->fd) Read(*d);
  }
}

// The writers stop quietly when the child closes its end: a child need not read all of
// its input.
void ChildIo::Write(Feed& feed) {
  ssize_t n = ::write(feed.fd.get(), feed.data.data(), std::min(feed.data.size(), kChunk));
  if (n > 0) {
    feed.data.remove_prefix(static_cast<size_t>(n));
    if (feed.data.empty()) feed.fd.Reset();
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    if (errno == EPIPE) {
      broken_pipe_ = true;
    } else {
      SetCopyError(Error::FromErrno(errno, "write"));
    }
    feed.fd.Reset();
  }
}

// Reads until the pipe is empty for now or ends. A failing sink stops its copy, but the
// pipe is still drained so that the child never blocks on a full pipe.
void ChildIo::Read(Drain& drain) {
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    ssize_t n = ::read(drain.fd.get(), buf_.get(), kChunk);
    if (n > 0) {
      std::string_view chunk(buf_.get(), static_cast<size_t>(n));
      if (drain.sink == nullptr) {
        collector_.Append(chunk);
      } else if (!copy_err_) {
        copy_err_ = drain.sink->Write(chunk);
      }
      if (static_cast<size_t>(n) == kChunk) continue;
    } else if (n == 0) {
      drain.fd.Reset();
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN) {
      SetCopyError(Error::FromErrno(errno, "read"));
      drain.fd.Reset();
    }
    return;
  }
}

void ChildIo::ChildExited() {
  stdin_.fd.Reset();
  extra_.fd.Reset();
  if (!ReleaseOutput()) return;
  // What the child left, and its end when no descendant holds the pipe: no poll is needed
  // to learn that.
  for (Drain& d : drains_) {
    if (d.fd) Read(d);
  }
}

void ChildIo::DrainAndClose() {
  for (Drain& d : drains_) {
    if (d.fd) Read(d);
    d.fd.Reset();
  }
}

void ChildIo::CloseAll() {
  stdin_.fd.Reset();
  extra_.fd.Reset();
  ReleaseOutput();
  for (Drain& d : drains_) d.fd.Reset();
}

bool ChildIo::DrainsOpen() const {
  return std::any_of(drains_.begin(), drains_.end(), [](const Drain& d) { return bool(d.fd); });
}

void ChildIo::SetCopyError(Error err) {
  if (!copy_err_) copy_err_ = std::move(err);
}

}  // namespace skelvar::processing
