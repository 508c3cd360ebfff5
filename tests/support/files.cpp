/*
 * Whole-file helpers for tests. Reads treat a missing file as empty, writes throw on failure, and
 * replacing goes through a sibling file that is renamed over the target.
 */
#include "support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace skelvar::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that failed to open gives an empty stream, so the result is "".
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing first makes a failed flush show up in the stream state checked next.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

void ReplaceFile(const std::string& path, const std::string& content) {
  const std::string next = path + ".new";
  WriteFile(next, content);
  // The temporary sits in the same directory, so the rename stays within one filesystem and swaps
  // the file in one step.
  std::filesystem::rename(next, path);
}

std::string WriteScript(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace skelvar::testing
