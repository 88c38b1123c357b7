/*
 * Carries the print path's file output on POSIX descriptors. A file starts in Open or CreateTemp,
 * takes data through Write, may be emptied with Truncate, and ends in Close or the destructor; -1
 * marks an object that holds no descriptor. Failed system calls come back as errors, except in the
 * destructor, move assignment and RemoveFile, which have no result to report through.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "printing/fileio.h"

namespace qm::printing {

namespace {

base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return base::Error::Newf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

OutFile::OutFile(OutFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<OutFile> OutFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  return OutFile(fd, path);
}

base::Result<OutFile> OutFile::CreateTemp(std::string_view prefix, std::string_view suffix) {
  std::string dir = TempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // With /tmp, kvprinter_test_ and .pdf the template is /tmp/kvprinter_test_XXXXXX.pdf; the suffix
  // length, 4, tells mkostemps where the Xs end.
  std::string tmpl = dir;
  tmpl.append(prefix);
  tmpl += "XXXXXX";
  tmpl.append(suffix);
  // mkostemps replaces the Xs in place and creates the file exclusively, owner read-write only.
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Error::Newf("createtemp {}{}*{}: {}", dir, prefix, suffix, std::strerror(errno)));
  }
  return OutFile(fd, std::move(tmpl));
}

base::Result<void> OutFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("write", path_, errno));
    }
    // A write may take less than asked: 4096 of 10000 bytes leaves 5904 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<void> OutFile::Truncate() {
  if (::ftruncate(fd_, 0) != 0) return base::Fail(ErrnoError("truncate", path_, errno));
  // ftruncate leaves the offset alone; without the seek the next write would leave a gap of zero
  // bytes before it.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return base::Fail(ErrnoError("seek", path_, errno));
  return {};
}

base::Result<void> OutFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close so that the destructor cannot close the same number again, even after
  // an error.
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(ErrnoError("close", path_, errno));
  return {};
}

std::string TempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace qm::printing
