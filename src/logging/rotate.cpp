// The rotating log file; the platform's file calls are in rotate_posix.cpp and rotate_windows.cpp.
#include "logging/rotate.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/osfile.h"
#include "base/paths.h"
#include "logging/rotate_os.h"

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

// Reads "2006-01-02T15-04-05.000" (UTC) back into a time; false when text is not one (a date or time that
// does not exist included), or when its time lies beyond what the clock holds (about 1678 to 2262): the
// writer never made such a name, so the file is not a backup of ours and is left alone.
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
  using namespace std::chrono;
  year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))), day(static_cast<unsigned>(num(8, 2)))};
  int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  if (!date.ok() || h > 23 || m > 59 || sec > 59) return false;
  // In seconds, which hold any four-digit year, before the clock's own unit is asked to.
  int64_t secs = duration_cast<seconds>(sys_days(date).time_since_epoch()).count() + h * 3600 + m * 60 + sec;
  constexpr int64_t kMin = duration_cast<seconds>(base::SysTime::duration::min()).count() + 1;
  constexpr int64_t kMax = duration_cast<seconds>(base::SysTime::duration::max()).count() - 1;
  if (secs < kMin || secs > kMax) return false;
  out = base::SysTime(seconds(secs)) + milliseconds(num(20, 3));
  return true;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, RotateOptions opts) : path_(std::move(path)), opts_(opts) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) detail::Close(fd_);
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
  if (auto r = detail::WriteAll(fd_, p, path_); !r) {
    // Start afresh next time: the file may have been removed or its disk replaced.
    detail::Close(fd_);
    fd_ = -1;
    return r;
  }
  size_ += len;
  return {};
}

base::Result<void> RotatingWriter::openExistingOrNew(size_t writeLen) {
  auto made = base::MkdirAll(base::PathText(base::FsPath(path_).parent_path()), 0755);
  if (!made) return made;
  removeOld();
  auto size = detail::FileSize(path_);
  if (!size) return openNew();
  if (*size + static_cast<int64_t>(writeLen) > opts_.MaxSize) return rotate();
  auto fd = detail::OpenAppend(path_, false);
  if (!fd) return base::Fail(fd.error());
  fd_ = *fd;
  size_ = *size;
  return {};
}

base::Result<void> RotatingWriter::openNew() {
  auto fd = detail::OpenAppend(path_, true);
  if (!fd) return base::Fail(fd.error());
  fd_ = *fd;
  size_ = detail::DescriptorSize(fd_);
  return {};
}

std::string RotatingWriter::backupName(base::SysTime t) const {
  NameParts n = Split(path_);
  return base::JoinPath(n.dir, n.prefix + base::UTCStamp(t) + n.ext);
}

base::Result<void> RotatingWriter::rotate() {
  if (fd_ >= 0) {
    detail::Close(fd_);
    fd_ = -1;
  }
  // Rotations within one millisecond would share a name: a later one takes a later millisecond than every
  // kept backup, so that none is overwritten and the names keep the order of rotation.
  base::SysTime t = std::chrono::system_clock::now();
  if (newest_ && t <= *newest_) t = *newest_ + std::chrono::milliseconds(1);
  std::string backup = backupName(t);
  while (detail::Exists(backup)) backup = backupName(t += std::chrono::milliseconds(1));
  auto renamed = detail::Rename(path_, backup);
  if (!renamed) return base::Fail(renamed.error());
  if (*renamed) newest_ = t;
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
