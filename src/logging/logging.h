// The agent's logging set-up: every record of level Info or above goes to the JSON-lines file
// <dir>/logs/app.log (rotated by size) and to the in-memory ring the window shows, and, when asked, to
// standard output as text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "logging/ring.h"
#include "logging/rotate.h"

namespace qm::logging {

// Writes each record as one JSON object on its own line: "time" (RFC 3339 with milliseconds), "level",
// "msg", then the bound attributes in the order bound, then the record's own. Groups become nested objects;
// a group left without members is left out.
class JSONHandler final : public Handler {
 public:
  JSONHandler(std::shared_ptr<RotatingWriter> w, Level min);
  bool Enabled(Level l) const override { return l >= min_; }
  base::Result<void> Handle(const Record& r) const override;
  std::shared_ptr<const Handler> WithAttrs(const Attrs& attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  std::shared_ptr<RotatingWriter> w_;
  Level min_;
  // levels_[0] holds the members bound outside any group, levels_[k] those bound inside groups_[k-1]; each
  // preformatted as `"key":value` joined by ",".
  std::vector<std::string> levels_{std::string()};
  std::vector<std::string> groups_;  // group keys, JSON-quoted
};

// Hands every record to each of its handlers that is enabled for the record's level, in order. All are
// called even when one fails; the first failure is the result.
class multiHandler final : public Handler {
 public:
  explicit multiHandler(std::vector<std::shared_ptr<const Handler>> hs) : hs_(std::move(hs)) {}
  bool Enabled(Level l) const override;
  base::Result<void> Handle(const Record& r) const override;
  std::shared_ptr<const Handler> WithAttrs(const Attrs& attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  std::vector<std::shared_ptr<const Handler>> hs_;
};

// The log file inside the configuration folder: <dir>/logs/app.log.
std::string LogPath(const std::string& dir);

struct Logging {
  Logger Log;                         // the root logger, without a component
  std::shared_ptr<RingHandler> Ring;  // the ring behind it, for the window
};

// The agent's logger over <dir>: file, then ring, then (console) standard output. Opens nothing and cannot
// fail; the file and its folder are created on the first write.
Logging New(const std::string& dir, bool console);

}  // namespace qm::logging
