// The rotating log file on Windows: C runtime descriptors opened through the wide-character calls (the
// writer's state is a descriptor on every platform), renames through MoveFileExW.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "base/osfile.h"
#include "base/paths.h"
#include "base/win.h"
#include "logging/rotate.h"

namespace qm::logging {

namespace fs = std::filesystem;

namespace {

struct NameParts {
  std::string dir, prefix, ext;  // "<dir>/<prefix><stamp><ext>"
};

NameParts Split(const std::string& path) {
  fs::path p = base::FsPath(path);
  return {base::PathText(p.parent_path()), base::PathText(p.stem()) + "-", base::PathText(p.extension())};
}

// Reads "2006-01-02T15-04-05.000" (UTC) back into a time; false when text is not one, or when its time lies
// beyond what the clock holds (about 1678 to 2262): the writer never made such a name, so the file is not a
// backup of ours, and converting its time would overflow.
bool ParseStamp(std::string_view s, base::SysTime& out) {
  if (s.size() != 23) return false;
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm t{};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(5, 2) - 1;
  t.tm_mday = num(8, 2);
  t.tm_hour = num(11, 2);
  t.tm_min = num(14, 2);
  t.tm_sec = num(17, 2);
  time_t secs = ::_mkgmtime(&t);
  using std::chrono::duration_cast;
  constexpr int64_t kMin = duration_cast<std::chrono::seconds>(base::SysTime::duration::min()).count() + 1;
  constexpr int64_t kMax = duration_cast<std::chrono::seconds>(base::SysTime::duration::max()).count() - 1;
  if (secs < kMin || secs > kMax) return false;
  out = base::SysTime(std::chrono::seconds(secs)) + std::chrono::milliseconds(num(20, 3));
  return true;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, RotateOptions opts) : path_(std::move(path)), opts_(opts) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::_close(fd_);
}

base::Result<void> RotatingWriter::Write(std::string_view p) {
  std::lock_guard<std::mutex> g(mu_);
  auto len = static_cast<int64_t>(p.size());
  if (len > opts_.MaxSize) {
    return base::Failf("write length {} exceeds maximum file size {}", len, opts_.MaxSize);
  }
  if (fd_ < 0) {
    auto r = openExistingOrNew(p.size());
    if (!r) return r;
  } else if (size_ + len > opts_.MaxSize) {
    auto r = rotate();
    if (!r) return r;
  }
  for (size_t off = 0; off < p.size();) {
    int n = ::_write(fd_, p.data() + off, static_cast<unsigned>(std::min<size_t>(p.size() - off, 1u << 30)));
    if (n < 0) {
      int err = errno;
      // Start afresh next time: the file may have been removed or its disk replaced.
      ::_close(fd_);
      fd_ = -1;
      return base::Fail(base::PathError("write", path_, err));
    }
    off += static_cast<size_t>(n);
    size_ += n;
  }
  return {};
}

base::Result<void> RotatingWriter::openExistingOrNew(size_t writeLen) {
  auto made = base::MkdirAll(base::PathText(base::FsPath(path_).parent_path()), 0755);
  if (!made) return made;
  removeOld();
  std::wstring wpath = base::win::Widen(path_);
  struct _stat64 st{};
  if (::_wstat64(wpath.c_str(), &st) != 0) return openNew();
  if (st.st_size + static_cast<int64_t>(writeLen) > opts_.MaxSize) return rotate();
  int fd = ::_wsopen(wpath.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT, _SH_DENYNO);
  if (fd < 0) return base::Fail(base::PathError("open", path_, errno));
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Result<void> RotatingWriter::openNew() {
  int fd = ::_wsopen(base::win::Widen(path_).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                     _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (fd < 0) return base::Fail(base::PathError("open", path_, errno));
  struct _stat64 st{};
  fd_ = fd;
  size_ = ::_fstat64(fd, &st) == 0 ? st.st_size : 0;
  return {};
}

std::string RotatingWriter::backupName(base::SysTime t) const {
  NameParts n = Split(path_);
  return base::JoinPath(n.dir, n.prefix + base::UTCStamp(t) + n.ext);
}

base::Result<void> RotatingWriter::rotate() {
  if (fd_ >= 0) {
    ::_close(fd_);
    fd_ = -1;
  }
  // Rotations within one millisecond would share a name: a later one takes a later millisecond than every
  // kept backup, so that none is overwritten and the names keep the order of rotation.
  base::SysTime t = std::chrono::system_clock::now();
  if (newest_ && t <= *newest_) t = *newest_ + std::chrono::milliseconds(1);
  std::string backup = backupName(t);
  while (::GetFileAttributesW(base::win::Widen(backup).c_str()) != INVALID_FILE_ATTRIBUTES) {
    backup = backupName(t += std::chrono::milliseconds(1));
  }
  if (!::MoveFileExW(base::win::Widen(path_).c_str(), base::win::Widen(backup).c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return base::Fail(base::win::PathError("rename", path_, err));
  } else {
    newest_ = t;
  }
  auto r = openNew();
  removeOld();
  return r;
}

void RotatingWriter::removeOld() {
  NameParts n = Split(path_);
  struct Backup {
    fs::path path;
    base::SysTime time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(base::FsPath(n.dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = base::PathText(it->path().filename());
    if (name.size() <= n.prefix.size() + n.ext.size() || !name.starts_with(n.prefix) || !name.ends_with(n.ext)) {
      continue;
    }
    std::string_view stamp(name);
    stamp = stamp.substr(n.prefix.size(), stamp.size() - n.prefix.size() - n.ext.size());
    base::SysTime t;
    if (ParseStamp(stamp, t)) backups.push_back({it->path(), t});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  if (!backups.empty() && (!newest_ || backups.front().time > *newest_)) newest_ = backups.front().time;
  auto cutoff = std::chrono::system_clock::now() - opts_.MaxAge;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (static_cast<int>(i) >= opts_.MaxBackups || backups[i].time < cutoff) fs::remove(backups[i].path, ec);
  }
}

}  // namespace qm::logging
