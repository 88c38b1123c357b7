/*
 * Appends to and replaces the journal's files on POSIX systems, reporting success only after the
 * matching sync call has succeeded.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/osfile.h"
#include "journal/file.h"

namespace qm::journal::detail {

base::Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW refuses a symbolic
  // link as the last part of path. The mode 0600 applies only when the file is created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return std::unique_ptr<AppendFile>(new AppendFile(fd, path));
}

AppendFile::~AppendFile() { ::close(fd_); }

base::Result<void> AppendFile::AppendSync(std::string_view data) {
  while (!data.empty()) {
    // write may take less than it was given: if it takes 60 of 100 bytes, the next round writes
    // the other 40.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fdatasync(fd_) != 0) return base::Fail(base::PathError("sync", path_, errno));
  return {};
}

base::Result<void> ReplaceSync(const std::string& path, std::string_view data) {
  if (auto r = base::WriteFileAtomic(path, data, 0600); !r) return r;
  // The rename reaches the disk with the folder.
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part, so the current folder is synced.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved at once because close may change errno.
  int err = errno;
  ::close(fd);
  // On this error the file has already been replaced; only the sync of its folder failed.
  if (rc != 0) return base::Fail(base::PathError("sync", dir, err));
  return {};
}

}  // namespace qm::journal::detail
