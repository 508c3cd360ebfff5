// ChildIo: the descriptors of one launch. The child's ends (what becomes its 0, 1, 2 and 3)
// are opened before the spawn and closed by the parent right after it; the parent's ends
// are fed from memory (standard input, descriptor 3) and drained into the command's sinks
// or one bounded collector while the child runs.
#pragma once

#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // others (`null_fd` when it is open, a descriptor of its own otherwise). `collect`:
  // standard output and error share one pipe into the collector. Standard input gets what
  // its pipe holds at once, before the child exists: a body that fits is then no work while
  // the child runs.
  Error Open(const Command& command, bool collect, int null_fd = -1);
  // The child's descriptor `i` (< ChildFdCount()) before CloseChildSide.
  int ChildFd(int i) const { return child_fds_[i]; }
  int ChildFdCount() const { return child_fds_[3] >= 0 ? 4 : 3; }
  // After the spawn: the child holds its own copies, and the pipes see their ends only
  // when the child (and whoever inherits from it) closes them. `hold_output`: the writing
  // ends of the output pipes stay open here until ChildExited, so that a child closing its
  // output on the way out (coreutils programs do) does not wake the wait only for it to
  // find the child still running; the wait then needs another way to see the child end.
  void CloseChildSide(bool hold_output);

  // Pumping. Watch appends one pollfd per parent end that still flows and must be called
  // before each poll; Pump then moves what those pollfds report.
  void StartPumping();
  // Something is left to write: a write may meet a reader that is gone.
  bool Feeding() const { return stdin_.fd || extra_.fd; }
  void Watch(std::vector<pollfd>& pfds);
  void Pump(const pollfd* pfds);
  // The child has exited: nothing reads the input any more, except perhaps a descendant,
  // and the output ends once no descendant holds it.
  void ChildExited();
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

  Error PassOn(UniqueFd fd, int target);
  Error PassNullDevice(int null_fd, int target);
  Error OpenInput(const Command& command, int null_fd);
  Error OpenOutput(const Command& command, bool collect);
  // Closes the writing ends held here; false when none was.
  bool ReleaseOutput();
  void Write(Feed& feed);
  void Read(Drain& drain);

  // What the child's 0..3 are made from (-1: none), each 4 or above. Until CloseChildSide,
  // child_side_ owns those opened for 0..2 alone (the shared null device is the caller's),
  // output_hold_ the writing ends of the output pipes (for 1 and 2), extra_child_ 3.
  std::array<int, 4> child_fds_{-1, -1, -1, -1};
  std::array<UniqueFd, 3> child_side_;
  std::array<UniqueFd, 2> output_hold_;
  UniqueFd extra_child_;
  Feed stdin_;
  Feed extra_;
  std::vector<Drain> drains_;
  // What the last Watch added, in its order: feeds first, then drains.
  std::vector<Feed*> watched_feeds_;
  std::vector<Drain*> watched_drains_;
  OutputCollector collector_;
  // Allocated at the first read and not cleared: most children write nothing.
  std::unique_ptr<char[]> buf_;
  Error copy_err_;
  bool broken_pipe_ = false;
};

}  // namespace skelvar::processing
