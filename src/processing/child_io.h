// ChildIo: the descriptors of one launch. The child's ends (what becomes its 0, 1, 2 and 3)
// are opened before the spawn and closed by the parent right after it; the parent's ends
// are fed from memory (standard input, descriptor 3) and drained into the command's sinks
// or one bounded collector while the child runs.
#pragma once

#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "processing/command.h"

namespace skelvar::processing {

// Keeps the first and the last half of at most `limit` bytes.
class OutputCollector {
 public:
  explicit OutputCollector(size_t limit) : half_(limit / 2) {}
  void Append(std::string_view data);
  std::string Take();

 private:
  size_t half_;
  uint64_t total_ = 0;
  std::string head_;
  std::string tail_;
};

class ChildIo {
 public:
  // Takes the descriptors `command` carries, so that they are closed on every path.
  ChildIo(Command& command, size_t output_limit);
  ChildIo(const ChildIo&) = delete;
  ChildIo& operator=(const ChildIo&) = delete;

  // Opens what the child gets: pipes for the streams that flow, the null device for the
  // others. `collect`: standard output and error share one pipe into the collector.
  Error Open(const Command& command, bool collect);
  // The child's descriptor `i` (< ChildFdCount()) before CloseChildSide.
  int ChildFd(int i) const { return child_side_[i].get(); }
  int ChildFdCount() const { return extra_child_ ? 4 : 3; }
  // After the spawn: the child holds its own copies, and the pipes see their ends only
  // when the child (and whoever inherits from it) closes them.
  void CloseChildSide();

  // Pumping. Watch appends one pollfd per parent end that still flows and must be called
  // before each poll; Pump then moves what those pollfds report.
  void StartPumping();
  void Watch(std::vector<pollfd>& pfds);
  void Pump(const pollfd* pfds);
  // The child has exited: nothing reads the input any more, except perhaps a descendant.
  void StopFeeding();
  // Reads what the pipes still hold, without waiting for whoever else keeps them open,
  // and closes them.
  void DrainAndClose();
  void CloseAll();
  bool DrainsOpen() const;

  // The first failure to feed or collect; output the collector kept.
  const Error& copy_error() const { return copy_err_; }
  void SetCopyError(Error err);
  std::string TakeOutput() { return collector_.Take(); }
  // A write hit a pipe whose reader was gone (SIGPIPE was raised at this thread).
  bool broken_pipe() const { return broken_pipe_; }

 private:
  struct Feed {
    UniqueFd fd;
    std::string_view data;  // what is left to write
  };
  struct Drain {
    UniqueFd fd;
    Writer* sink = nullptr;  // null: the collector
  };

  Error PassOn(int fd, int target);
  Error PassNullDevice(int flags, int target);
  Error OpenOutput(const Command& command, bool collect);
  void Write(Feed& feed);
  void Read(Drain& drain);

  std::array<UniqueFd, 4> child_side_;
  UniqueFd extra_child_;
  Feed stdin_;
  Feed extra_;
  std::vector<Drain> drains_;
  // What the last Watch added, in its order: feeds first, then drains.
  std::vector<Feed*> watched_feeds_;
  std::vector<Drain*> watched_drains_;
  OutputCollector collector_;
  std::vector<char> buf_;
  Error copy_err_;
  bool broken_pipe_ = false;
};

}  // namespace skelvar::processing
