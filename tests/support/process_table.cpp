#include "support/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace skelvar::testing {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ProcPath(pid_t pid, std::string_view rest) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(rest);
}

// The numeric entries of a /proc directory: pids, descriptors or thread ids, ascending;
// without the descriptor the listing holds, should it show up.
std::vector<int> NumericEntries(const std::string& dir_path) {
  std::vector<int> out;
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long n = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') out.push_back(static_cast<int>(n));
  }
  ::closedir(dir);
  if (dir_path == "/proc/" + std::to_string(::getpid()) + "/fd") std::erase(out, own);
  std::sort(out.begin(), out.end());
  return out;
}

// The access mode (O_RDONLY, O_WRONLY, O_RDWR) of a descriptor, or -1.
int AccessMode(pid_t pid, int fd) {
  std::istringstream info(Slurp(ProcPath(pid, "fdinfo/" + std::to_string(fd))));
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("flags:", 0) == 0) {
      return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8)) & O_ACCMODE;
    }
  }
  return -1;
}

// The pipe ends `pid` holds with access `mode`: "pipe:[inode]" each.
std::set<std::string> PipeEnds(pid_t pid, int mode) {
  std::set<std::string> out;
  for (int fd : OpenDescriptors(pid)) {
    std::string target = DescriptorTarget(pid, fd);
    if (target.rfind("pipe:", 0) == 0 && AccessMode(pid, fd) == mode) out.insert(target);
  }
  return out;
}

// Fields of /proc/PID/stat after the name, which may hold blanks and parentheses: the
// state is [0], the parent [1].
std::vector<std::string> StatFields(pid_t pid) {
  std::string stat = Slurp(ProcPath(pid, "stat"));
  size_t close = stat.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

std::string Comm(pid_t pid) {
  std::string comm = Slurp(ProcPath(pid, "comm"));
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace

std::vector<int> OpenDescriptors(pid_t pid) { return NumericEntries(ProcPath(pid, "fd")); }

std::string DescriptorTarget(pid_t pid, int fd) {
  char buf[4096];
  std::string link = ProcPath(pid, "fd/" + std::to_string(fd));
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

Result<pid_t> FindChildGuard(pid_t service) {
  const std::set<std::string> written = PipeEnds(service, O_WRONLY);
  std::string seen;
  for (pid_t pid : NumericEntries("/proc")) {
    if (Comm(pid) != "skelvar-guard" || !Alive(pid)) continue;
    std::vector<std::string> stat = StatFields(pid);
    bool child = stat.size() > 1 && std::atoi(stat[1].c_str()) == service;
    for (const std::string& end : PipeEnds(pid, O_RDONLY)) {
      if (!written.count(end)) continue;
      if (child) return Error::New("guard " + std::to_string(pid) + " is a child of the service");
      return pid;
    }
    seen += " " + std::to_string(pid);
  }
  std::string ends;
  for (const std::string& end : written) ends += " " + end;
  return Error::New("no skelvar-guard reads a pipe that service " + std::to_string(service) +
                    " writes; pipes it writes:" + (ends.empty() ? " none" : ends) +
                    "; other guards:" + (seen.empty() ? " none" : seen));
}

std::vector<pid_t> ProcessesWithEnvironment(std::string_view entry) {
  std::vector<pid_t> out;
  for (pid_t pid : NumericEntries("/proc")) {
    if (pid == ::getpid() || !Alive(pid)) continue;
    std::string env = Slurp(ProcPath(pid, "environ"));
    std::istringstream entries(env);
    for (std::string e; std::getline(entries, e, '\0');) {
      if (e == entry) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

int ThreadsWaitingIn(pid_t pid, std::string_view wchan) {
  int n = 0;
  for (int tid : NumericEntries(ProcPath(pid, "task"))) {
    if (Slurp(ProcPath(pid, "task/" + std::to_string(tid) + "/wchan")) == wchan) ++n;
  }
  return n;
}

bool Alive(pid_t pid) {
  std::vector<std::string> stat = StatFields(pid);
  return !stat.empty() && stat[0] != "Z" && stat[0] != "X";
}

}  // namespace skelvar::testing
