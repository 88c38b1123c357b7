// Files of the print path: new temporary files with a guaranteed-new name, and an output file written as
// data arrives.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::printing {

// A file open for writing; closed when the object goes away (a close error is then lost: call Close).
class OutFile {
 public:
  OutFile() = default;
  OutFile(OutFile&& o) noexcept;
  OutFile& operator=(OutFile&& o) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();

  // Opens path for writing, creating it (owner read-write only) when missing and truncating it.
  static base::Result<OutFile> Open(const std::string& path);
  // A new empty file in the system's temporary folder named prefix + random part + suffix.
  static base::Result<OutFile> CreateTemp(std::string_view prefix, std::string_view suffix);

  const std::string& Path() const { return path_; }
  base::Result<void> Write(std::string_view data);
  // Empties the file and writes from its start again.
  base::Result<void> Truncate();
  base::Result<void> Close();

 private:
  OutFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The system's temporary folder (TMPDIR, else /tmp on POSIX).
std::string TempDir();

// Removes the file at path; a missing file or a failure is ignored (clean-up paths have no one to tell).
void RemoveFile(const std::string& path);

// Removes the file at path when it goes away.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() { RemoveFile(path_); }

 private:
  std::string path_;
};

}  // namespace qm::printing
