// The rotating log file's file calls on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/osfile.h"
#include "logging/rotate_os.h"

namespace qm::logging::detail {

base::Result<int> OpenAppend(const std::string& path, bool create) {
  // Without O_EXCL, O_CREAT also accepts a file that already exists and keeps its content, so
  // openNew() asks the descriptor for the starting size.
  int fd = create ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)
                  : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

void Close(int fd) { ::close(fd); }

base::Result<void> WriteAll(int fd, std::string_view p, const std::string& path) {
  for (size_t off = 0; off < p.size();) {
    ssize_t n = ::write(fd, p.data() + off, p.size() - off);
    if (n < 0) {
      // A signal came before any byte was taken; off is unchanged, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", path, errno));
    }
    // A write may take only part: of 100 bytes with 60 taken, the next call sends the remaining
    // 40.
    off += static_cast<size_t>(n);
  }
  return {};
}

std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

int64_t DescriptorSize(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling link counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

base::Result<bool> Rename(const std::string& from, const std::string& to) {
  // rename replaces an existing target silently, which is why rotate() looks for a free name
  // first.
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::PathError("rename", from, errno));
}

}  // namespace qm::logging::detail
