/*
 * Builds SettingsFile records in three ways. A test constructor parses given text. The reader
 * looks a path up, opens it and reads it, keeping which step failed. A same-file check compares
 * paths, or device and inode.
 */
#include "shell/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "common/file_io.h"

namespace skelvar::shell {

SettingsFile SettingsFile::TEST_FromText(std::string path, std::string_view text,
                                         Error open_error) {
  SettingsFile file(std::move(path));
  file.found_ = true;
  file.open_error_ = std::move(open_error);
  file.document_ = yaml::Document::Parse(text);
  return file;
}

SettingsFile ReadSettingsFile(const std::string& path) {
  SettingsFile file(path);
  struct stat st;
  // The lookup comes before the open, so a file that exists but cannot be opened still has found()
  // true and its device and inode recorded for SameFile.
  file.found_ = ::stat(path.c_str(), &st) == 0;
  if (file.found_) {
    file.device_ = st.st_dev;
    file.inode_ = st.st_ino;
  }
  Result<int> fd = OpenForReading(path);
  if (!fd.ok()) {
    file.open_error_ = fd.error();
    return file;
  }
  Result<std::string> content = ReadAll(*fd, path);
  ::close(*fd);
  if (!content.ok()) {
    file.read_error_ = content.error();
  } else {
    file.document_ = yaml::Document::Parse(*content);
  }
  return file;
}

bool SameFile(const SettingsFile& a, const SettingsFile& b) {
  if (a.path_ == b.path_) return true;
  return a.found_ && b.found_ && a.device_ == b.device_ && a.inode_ == b.inode_;
}

}  // namespace skelvar::shell
