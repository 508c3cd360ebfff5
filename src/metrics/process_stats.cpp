#include "metrics/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "common/file_io.h"

namespace skelvar::metrics {

namespace {

// Blank-separated fields of `text`.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool ToUint(std::string_view s, uint64_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

Error Malformed(std::string_view what) {
  return Error::New("malformed " + std::string(what));
}

Result<double> CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return Error::FromErrno(errno, "open /proc/self/fd");
  double n = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // The directory's own descriptor was open while it was read.
  return n - 1;
}

}  // namespace

Result<ProcessStats> ParseProcStat(std::string_view stat, long ticks_per_second, long page_size,
                                   double boot_time) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Malformed("/proc/self/stat");
  // After the name: state is field 3 of the line, so field N is at index N - 3.
  std::vector<std::string_view> f = Fields(stat.substr(close + 1));
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kVsize = 23 - 3,
                   kRss = 24 - 3;
  if (f.size() <= kRss) return Malformed("/proc/self/stat");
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
    std::vector<std::string_view> f = Fields(proc_stat.substr(at, end - at));
    uint64_t v;
    if (f.size() == 2 && f[0] == "btime" && ToUint(f[1], v)) return static_cast<double>(v);
    at = end + 1;
  }
  return Malformed("/proc/stat: no btime");
}

Result<double> ReadBootTime() {
  auto system = ReadFile("/proc/stat");
  if (!system.ok()) return system.error();
  return ParseBootTime(*system);
}

Result<ProcessStats> ReadProcessStats(double boot_time) {
  auto stat = ReadFile("/proc/self/stat");
  if (!stat.ok()) return stat.error();
  auto stats = ParseProcStat(*stat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), boot_time);
  if (!stats.ok()) return stats.error();
  auto fds = CountOpenFds();
  if (!fds.ok()) return fds.error();
  stats->open_fds = *fds;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::FromErrno(errno, "getrlimit");
  stats->max_fds = static_cast<double>(limit.rlim_cur);
  return stats;
}

}  // namespace skelvar::metrics
