#include "metrics/process_stats.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "common/file_io.h"

namespace skelvar::metrics {

namespace {

// The first N blank-separated fields of `text` into `out`; how many there were, up to N + 1
// (so that callers can tell "exactly N" from "more"). No allocation: a scrape reads these.
template <size_t N>
size_t Fields(std::string_view text, std::array<std::string_view, N>& out) {
  size_t count = 0, i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i == start) break;
    if (count == N) return N + 1;
    out[count++] = text.substr(start, i - start);
  }
  return count;
}

bool ToUint(std::string_view s, uint64_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

Error Malformed(std::string_view what) { return Error::New("malformed " + std::string(what)); }

}  // namespace

Result<ProcessStats> ParseProcStat(std::string_view stat, long ticks_per_second, long page_size,
                                   double boot_time) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Malformed("/proc/self/stat");
  // After the name: state is field 3 of the line, so field N is at index N - 3.
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kVsize = 23 - 3,
                   kRss = 24 - 3;
  std::array<std::string_view, kRss + 1> f;
  if (Fields(stat.substr(close + 1), f) <= kRss) return Malformed("/proc/self/stat");
  uint64_t utime, stime, start, vsize, rss;
  if (!ToUint(f[kUtime], utime) || !ToUint(f[kStime], stime) || !ToUint(f[kStart], start) ||
      !ToUint(f[kVsize], vsize) || !ToUint(f[kRss], rss) || ticks_per_second <= 0) {
    return Malformed("/proc/self/stat");
  }
  const double ticks = static_cast<double>(ticks_per_second);
  ProcessStats stats;
  stats.cpu_seconds = static_cast<double>(utime + stime) / ticks;
  stats.virtual_bytes = static_cast<double>(vsize);
  stats.resident_bytes = static_cast<double>(rss) * static_cast<double>(page_size);
  stats.start_time_seconds = boot_time + static_cast<double>(start) / ticks;
  return stats;
}

Result<double> ParseBootTime(std::string_view proc_stat) {
  size_t at = 0;
  while (at < proc_stat.size()) {
    size_t end = proc_stat.find('\n', at);
    if (end == std::string_view::npos) end = proc_stat.size();
    std::array<std::string_view, 2> f;
    uint64_t v;
    if (Fields(proc_stat.substr(at, end - at), f) == 2 && f[0] == "btime" && ToUint(f[1], v))
      return static_cast<double>(v);
    at = end + 1;
  }
  return Malformed("/proc/stat: no btime");
}

Result<double> ReadBootTime() {
  auto system = ReadFile("/proc/stat");
  if (!system.ok()) return system.error();
  return ParseBootTime(*system);
}

// getdents64 straight into a stack buffer: a directory stream would allocate its own
// buffer, and the kernel fills a dentry per entry either way.
Result<double> CountOpenFdsByReading() {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error::FromErrno(errno, "open /proc/self/fd");
  alignas(8) char buf[8192];
  double n = 0;
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      ::close(dir);
      return Error::FromErrno(err, "read /proc/self/fd");
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino, off, reclen, type, then the name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      if (buf[at + 19] != '.') ++n;
      at += reclen;
    }
  }
  ::close(dir);
  // The directory's own descriptor was open while it was read.
  return n - 1;
}

ProcessReader::ProcessReader()
    : boot_time_(ReadBootTime()),
      ticks_per_second_(sysconf(_SC_CLK_TCK)),
      page_size_(sysconf(_SC_PAGESIZE)) {
  // Each failure is taken with its own errno, before the next call can change it.
  stat_ = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (stat_ < 0) open_error_ = Error::FromErrno(errno, "open /proc/self/stat");
  fd_dir_ = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir_ < 0 && !open_error_) open_error_ = Error::FromErrno(errno, "open /proc/self/fd");
}

ProcessReader::~ProcessReader() {
  if (stat_ >= 0) ::close(stat_);
  if (fd_dir_ >= 0) ::close(fd_dir_);
}

Result<double> ProcessReader::OpenFds() const {
  // Since Linux 6.2 the size of /proc/PID/fd is the number of open descriptors, counted from
  // the descriptor table's bitmap. Reading the directory instead makes the kernel build a
  // dentry per descriptor. Older kernels give 0 there.
  struct stat st {};
  if (::fstat(fd_dir_, &st) == 0 && st.st_size > 0) return static_cast<double>(st.st_size);
  return CountOpenFdsByReading();
}

Result<ProcessStats> ProcessReader::Read() const {
  if (open_error_) return open_error_;
  if (!boot_time_.ok()) return boot_time_.error();
  char buf[2048];
  ssize_t got;
  do {
    got = ::pread(stat_, buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return Error::FromErrno(got == 0 ? ENODATA : errno, "read /proc/self/stat");
  auto stats =
      ParseProcStat({buf, static_cast<size_t>(got)}, ticks_per_second_, page_size_, *boot_time_);
  if (!stats.ok()) return stats.error();
  auto fds = OpenFds();
  if (!fds.ok()) return fds.error();
  stats->open_fds = *fds;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::FromErrno(errno, "getrlimit");
  stats->max_fds = static_cast<double>(limit.rlim_cur);
  return stats;
}

}  // namespace skelvar::metrics
