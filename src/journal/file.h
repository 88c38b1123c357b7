// The journal's file operations, one implementation per platform.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::journal::detail {

// A file open for appending, owner read-write only, created when missing.
class AppendFile {
 public:
  static base::Result<std::unique_ptr<AppendFile>> Open(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends data and returns once it is on the disk.
  base::Result<void> AppendSync(std::string_view data);

 private:
  AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Replaces the file at path with data so that both the content and the new name are on the disk when it
// returns; a crash meanwhile leaves the old file or the new one whole.
base::Result<void> ReplaceSync(const std::string& path, std::string_view data);

}  // namespace qm::journal::detail
