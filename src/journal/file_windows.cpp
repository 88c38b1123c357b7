// The journal's files on Windows: C runtime descriptors opened through the wide-character calls; _commit
// flushes to the disk, and the replace is write-through (base::WriteFileAtomic), the rename included.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/osfile.h"
#include "base/win.h"
#include "journal/file.h"

namespace qm::journal::detail {

base::Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  int fd = ::_wsopen(base::win::Widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                     _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return std::unique_ptr<AppendFile>(new AppendFile(fd, path));
}

AppendFile::~AppendFile() { ::_close(fd_); }

base::Result<void> AppendFile::AppendSync(std::string_view data) {
  while (!data.empty()) {
    int n = ::_write(fd_, data.data(), static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30)));
    if (n < 0) return base::Fail(base::PathError("write", path_, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::_commit(fd_) != 0) return base::Fail(base::PathError("sync", path_, errno));
  return {};
}

base::Result<void> ReplaceSync(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, 0600);
}

}  // namespace qm::journal::detail
