// The rotating log file's file calls on Windows: C runtime descriptors opened through the wide-character
// calls, renames through MoveFileExW.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/win.h"
#include "base/osfile.h"
#include "logging/rotate_os.h"

namespace qm::logging::detail {

base::Result<int> OpenAppend(const std::string& path, bool create) {
  std::wstring wpath = base::win::Widen(path);
  // _O_BINARY stops the runtime from turning each line feed into CR LF, so the file grows by
  // exactly the length the writer adds to size_. _SH_DENYNO lets other programs open the log while
  // it is being written.
  int fd = create ? ::_wsopen(wpath.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                              _S_IREAD | _S_IWRITE)
                  : ::_wsopen(wpath.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT, _SH_DENYNO);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

void Close(int fd) { ::_close(fd); }

base::Result<void> WriteAll(int fd, std::string_view p, const std::string& path) {
  for (size_t off = 0; off < p.size();) {
    // _write returns its count as an int, so a call is capped at 1 GiB to keep that count
    // positive; 2.5 GiB goes out in at least three calls.
    int n = ::_write(fd, p.data() + off, static_cast<unsigned>(std::min<size_t>(p.size() - off, 1u << 30)));
    if (n < 0) return base::Fail(base::PathError("write", path, errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

std::optional<int64_t> FileSize(const std::string& path) {
  // The 64-bit variant reports sizes past 2 GiB.
  struct _stat64 st{};
  if (::_wstat64(base::win::Widen(path).c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

int64_t DescriptorSize(int fd) {
  struct _stat64 st{};
  return ::_fstat64(fd, &st) == 0 ? st.st_size : 0;
}

bool Exists(const std::string& path) {
  return ::GetFileAttributesW(base::win::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

base::Result<bool> Rename(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING, a target that already exists makes the move fail instead of
  // being overwritten.
  if (::MoveFileExW(base::win::Widen(from).c_str(), base::win::Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD err = ::GetLastError();
  // No log to rename is not a failure: rotate() then leaves newest_ as it is and opens a new file.
  if (err == ERROR_FILE_NOT_FOUND) return false;
  return base::Fail(base::win::PathError("rename", from, err));
}

}  // namespace qm::logging::detail
