#include "support/python_probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace skelvar::testing {

std::string Python(const std::string& program, const std::string& input) {
  // The input goes through a file, so that a program that reads it late or not at all
  // cannot stall the writer.
  TempDir dir;
  const std::string input_path = dir.Write("input", input);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::string("python3 failed: pipe: ") + strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>("-c"),
                             const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  if (rc != 0) return std::string("python3 failed: spawn: ") + strerror(rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "python3 failed: wait status " + std::to_string(status) + ": " + output;
  }
  return output;
}

std::string JsonProbe(const std::string& json) {
  return Python(
      "import json,sys\n"
      "d=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "keys=','.join(d.keys()) if isinstance(d,dict) else ''\n"
      "sys.stdout.write(keys+'|'+json.dumps(d,sort_keys=True,ensure_ascii=False))\n",
      json);
}

}  // namespace skelvar::testing
