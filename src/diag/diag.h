// The diagnostics report: a plain-text summary of the agent's state for support — version and folders,
// endpoints, connection states, print backend, printers, serial ports, the settings with the token hidden,
// and the end of the log file.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::diag {

// What the report reads. Each operation takes the locks of the object it reads.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string ConfigDir() const = 0;
  virtual std::map<std::string, std::string> Endpoints() const = 0;
  virtual std::string LogPath() const = 0;
  virtual std::pair<std::string, std::map<std::string, std::string>> PrintBackend() const = 0;
  virtual base::Result<std::vector<std::string>> Printers() const = 0;
  virtual base::Result<std::string> RedactedConfig() const = 0;
  virtual base::Result<std::vector<std::string>> SerialPorts() const = 0;
  virtual std::map<std::string, std::string> Statuses() const = 0;
  virtual std::string Version() const = 0;
};

// The whole report as one text.
std::string Build(const Source& src);

// The last 256 KiB of the log file, its first cut line dropped, or a line saying why it cannot be read.
std::string LogTail(const std::string& path);

// The token as the report shows it: empty stays empty, up to four bytes "***", longer ones their first four
// bytes, "***(", the length and " chars)".
std::string RedactToken(const std::string& token);

// "kv-printer-diagnostics-2026-12-15-073215.txt" for the given local time.
std::string ReportFileName(std::chrono::system_clock::time_point t);

}  // namespace qm::diag
