#include "shell/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.h"

namespace skelvar::shell {

SettingsFile ReadSettingsFile(const std::string& path) {
  SettingsFile file;
  file.path = path;
  struct stat st;
  file.found = ::stat(path.c_str(), &st) == 0;
  if (file.found) {
    file.device = st.st_dev;
    file.inode = st.st_ino;
  }
  Result<int> fd = OpenForReading(path);
  if (!fd.ok()) {
    file.open_error = fd.error();
    return file;
  }
  Result<std::string> content = ReadAll(*fd, path);
  ::close(*fd);
  if (!content.ok()) {
    file.read_error = content.error();
  } else {
    file.document = yaml::Document::Parse(*content);
  }
  return file;
}

bool SameFile(const SettingsFile& a, const SettingsFile& b) {
  if (a.path == b.path) return true;
  return a.found && b.found && a.device == b.device && a.inode == b.inode;
}

}  // namespace skelvar::shell
