// The print path's files on Windows: C runtime descriptors opened through the wide-character calls, so that
// a temporary folder under a profile with non-ASCII letters works.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/win.h"
#include "printing/fileio.h"

namespace qm::printing {

namespace {

base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return base::Error::Newf("{} {}: {}", op, path, std::strerror(err));
}

// Binary mode keeps the bytes as given; text mode would turn each 0x0A into 0x0D 0x0A and shift
// the byte offsets that a PDF's cross-reference table holds. Child processes do not inherit the
// descriptor.
int OpenW(const std::string& path, int flags) {
  return ::_wsopen(base::win::Widen(path).c_str(), flags | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                   _S_IREAD | _S_IWRITE);
}

}  // namespace

OutFile::OutFile(OutFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::_close(fd_);
}

base::Result<OutFile> OutFile::Open(const std::string& path) {
  int fd = OpenW(path, _O_CREAT | _O_TRUNC);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  return OutFile(fd, path);
}

base::Result<OutFile> OutFile::CreateTemp(std::string_view prefix, std::string_view suffix) {
  std::string dir = TempDir();
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // Starting at EEXIST lets the loop begin; a different error ends it at once, and after 100
  // clashes EEXIST itself is reported.
  int err = EEXIST;
  // The name is taken exclusively; a clash with an existing file tries another.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string path = dir;
    path.append(prefix);
    // sizeof counts the terminating null, 37 in all, so the remainder is taken by 36 and picks a
    // letter or digit.
    for (int i = 0; i < 10; ++i) path += kLetters[rd() % (sizeof kLetters - 1)];
    path.append(suffix);
    int fd = OpenW(path, _O_CREAT | _O_EXCL);
    if (fd >= 0) return OutFile(fd, std::move(path));
    err = errno;
  }
  return base::Fail(base::Error::Newf("createtemp {}{}*{}: {}", dir, prefix, suffix, std::strerror(err)));
}

base::Result<void> OutFile::Write(std::string_view data) {
  while (!data.empty()) {
    // _write returns its count as an int, so one call is capped at 1 GiB; 2.5 GiB takes at least
    // three calls.
    int n = ::_write(fd_, data.data(), static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30)));
    if (n < 0) return base::Fail(ErrnoError("write", path_, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<void> OutFile::Truncate() {
  // _chsize_s returns its error code directly, so that value is reported instead of errno.
  if (int err = ::_chsize_s(fd_, 0); err != 0) return base::Fail(ErrnoError("truncate", path_, err));
  // Resizing does not move the position; without the seek the next write would start past the new
  // end.
  if (::_lseeki64(fd_, 0, SEEK_SET) < 0) return base::Fail(ErrnoError("seek", path_, errno));
  return {};
}

base::Result<void> OutFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared first so that the destructor cannot close the number a second time.
  fd_ = -1;
  if (::_close(fd) != 0) return base::Fail(ErrnoError("close", path_, errno));
  return {};
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // On success n is the length without the terminator; for a buffer that is too small it is the
  // size needed, which is above 261 and takes the fallback too.
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return base::win::Narrow(w);
}

void RemoveFile(const std::string& path) { ::DeleteFileW(base::win::Widen(path).c_str()); }

}  // namespace qm::printing
