// A fresh directory under the system's temp directory for one test, removed with everything
// in it when the object goes away. Construction fails the calling test's process (abort
// with a message) rather than hand out an empty path that would point writes at the working
// directory. One thread owns it; its path is constant after construction.
#pragma once

#include <string>

namespace skelvar::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace skelvar::testing
