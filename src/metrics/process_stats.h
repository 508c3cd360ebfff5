// ProcessStats: the figures behind the client libraries' `process_*` metrics, read from
// /proc for the running process. The parsers are separate so that tests can feed them text.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvar::metrics {

struct ProcessStats {
  double cpu_seconds = 0;  // user plus system time
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  double open_fds = 0;
  double max_fds = 0;  // the soft limit on open files
};

// What a /proc/PID/stat line gives, with the machine's clock ticks per second, page size
// and boot time (the `btime` of /proc/stat): the four figures other than the descriptors.
// The command name may hold blanks and parentheses; fields are counted after its last ')'.
Result<ProcessStats> ParseProcStat(std::string_view stat, long ticks_per_second, long page_size,
                                   double boot_time);
// The `btime` line of /proc/stat.
Result<double> ParseBootTime(std::string_view proc_stat);

// The machine's boot time, from /proc/stat. It does not change while the process runs, and
// /proc/stat costs the kernel a walk over every interrupt: read it once.
Result<double> ReadBootTime();

// The running process's descriptors, counted by reading /proc/self/fd.
Result<double> CountOpenFdsByReading();

// Reads the running process's figures, keeping /proc/self/stat and /proc/self/fd open from
// one read to the next: a scrape then costs a pread, an fstat and a getrlimit, where
// opening, reading and closing each file would take three or four calls apiece. (Both
// descriptors are counted among the open ones, as they are.) Read may be called from
// several threads at once.
class ProcessReader {
 public:
  ProcessReader();
  ~ProcessReader();
  ProcessReader(const ProcessReader&) = delete;
  ProcessReader& operator=(const ProcessReader&) = delete;

  Result<ProcessStats> Read() const;

 private:
  Result<double> OpenFds() const;

  int stat_ = -1;
  int fd_dir_ = -1;
  Error open_error_;
  Result<double> boot_time_;  // read once: see ReadBootTime
  long ticks_per_second_;
  long page_size_;
};

}  // namespace skelvar::metrics
