// A log file that rotates by size. The file and its folder are created on the first write; when a write
// would take the file past MaxSize, the file is renamed to "<name>-<UTC time>.<ext>" (for example
// "app-2024-05-01T08-30-00.125.log") and a new one is started. At most MaxBackups rotated files are kept, and
// none older than MaxAge by the time in its name. Writes from several threads are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace qm::logging {

struct RotateOptions {
  int64_t MaxSize = 10 * 1024 * 1024;
  int MaxBackups = 5;
  std::chrono::hours MaxAge{30 * 24};
};

class RotatingWriter {
 public:
  explicit RotatingWriter(std::string path, RotateOptions opts = {});
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends p whole to one file. A failure (folder or file not writable, p longer than MaxSize) loses p; the
  // next write tries again from the start.
  base::Result<void> Write(std::string_view p);

  const std::string& Path() const { return path_; }

 private:
  base::Result<void> openExistingOrNew(size_t writeLen);
  base::Result<void> openNew();
  base::Result<void> rotate();
  std::string backupName(base::SysTime t) const;
  void removeOld();

  const std::string path_;
  const RotateOptions opts_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::optional<base::SysTime> newest_;  // time in the name of the newest rotated file
};

}  // namespace qm::logging
