#include "processing/child_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace skelvar::processing {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Same descriptor, guaranteed >= 4, so that no dup2 onto 0..3 in the child can clobber
// another source. The original stays owned by the caller.
Result<UniqueFd> HighCopy(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
  if (copy < 0) return Error::FromErrno(errno, "dup");
  return UniqueFd(copy);
}

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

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
    : extra_child_(std::move(command.ExtraFile)),
      extra_{std::move(command.ExtraFileWriter), command.ExtraFilePending},
      collector_(output_limit) {}

Error ChildIo::PassOn(int fd, int target) {
  Result<UniqueFd> high = HighCopy(fd);
  if (!high.ok()) return high.error();
  child_side_[target] = std::move(*high);
  return Error();
}

Error ChildIo::PassNullDevice(int flags, int target) {
  UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd) return Error::FromErrno(errno, "open /dev/null");
  return PassOn(fd.get(), target);
}

Error ChildIo::Open(const Command& command, bool collect) {
  if (command.Stdin) {
    auto p = MakePipe();
    if (!p.ok()) return p.error();
    if (Error err = PassOn(p->first.get(), 0)) return err;
    stdin_.fd = std::move(p->second);
    stdin_.data = *command.Stdin;
  } else if (Error err = PassNullDevice(O_RDONLY, 0)) {
    return err;
  }
  if (Error err = OpenOutput(command, collect)) return err;
  if (extra_child_) return PassOn(extra_child_.get(), 3);
  return Error();
}

// One pipe for both streams when collecting, so the bytes keep their order of arrival;
// otherwise one pipe per distinct sink.
Error ChildIo::OpenOutput(const Command& command, bool collect) {
  if (collect) {
    auto p = MakePipe();
    if (!p.ok()) return p.error();
    if (Error err = PassOn(p->second.get(), 1)) return err;
    if (Error err = PassOn(p->second.get(), 2)) return err;
    drains_.push_back({std::move(p->first), nullptr});
    return Error();
  }
  Writer* sinks[2] = {command.Stdout.get(), command.Stderr.get()};
  for (int i = 0; i < 2; ++i) {
    if (sinks[i] == nullptr) {
      if (Error err = PassNullDevice(O_WRONLY, 1 + i)) return err;
      continue;
    }
    if (i == 1 && sinks[1] == sinks[0]) {
      if (Error err = PassOn(child_side_[1].get(), 2)) return err;
      continue;
    }
    auto p = MakePipe();
    if (!p.ok()) return p.error();
    if (Error err = PassOn(p->second.get(), 1 + i)) return err;
    drains_.push_back({std::move(p->first), sinks[i]});
  }
  return Error();
}

void ChildIo::CloseChildSide() {
  for (UniqueFd& fd : child_side_) fd.Reset();
  extra_child_.Reset();
}

void ChildIo::StartPumping() {
  buf_.resize(kChunk);
  for (Feed* f : {&stdin_, &extra_}) {
    if (f->fd && f->data.empty()) f->fd.Reset();
    if (f->fd) SetNonBlocking(f->fd.get());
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
  for (;;) {
    ssize_t n = ::read(drain.fd.get(), buf_.data(), buf_.size());
    if (n > 0) {
      std::string_view chunk(buf_.data(), static_cast<size_t>(n));
      if (drain.sink == nullptr) {
        collector_.Append(chunk);
      } else if (!copy_err_) {
        copy_err_ = drain.sink->Write(chunk);
      }
      if (static_cast<size_t>(n) == buf_.size()) continue;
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

void ChildIo::StopFeeding() {
  stdin_.fd.Reset();
  extra_.fd.Reset();
}

void ChildIo::DrainAndClose() {
  for (Drain& d : drains_) {
    if (d.fd) Read(d);
    d.fd.Reset();
  }
}

void ChildIo::CloseAll() {
  StopFeeding();
  for (Drain& d : drains_) d.fd.Reset();
}

bool ChildIo::DrainsOpen() const {
  return std::any_of(drains_.begin(), drains_.end(), [](const Drain& d) { return bool(d.fd); });
}

void ChildIo::SetCopyError(Error err) {
  if (!copy_err_) copy_err_ = std::move(err);
}

}  // namespace skelvar::processing
