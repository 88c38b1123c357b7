// The in-memory ring of the last log entries that the window shows, with an optional sink that receives each
// new entry as it is stored. Handlers derived with WithAttrs/WithGroup share one ring.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace qm::logging {

// One log line as the window shows it.
struct Entry {
  std::string Time;                    // local RFC 3339, up to nine fraction digits
  std::string Level;                   // "INFO", "WARN", "ERROR"
  std::string Message;
  std::string Component;               // empty when the record has none
  std::map<std::string, Value> Fields;  // every other attribute, by group-qualified key

  // {"time","level","message","component"[,"fields"]}; "fields" only when there are any, values in their
  // JSON form (errors as text, durations as nanoseconds, groups as objects).
  base::Json ToJson() const;
};

using Sink = std::function<void(const Entry&)>;

// Stored entries as the window receives them: JSON null for none, else an array oldest first.
base::Json EntriesJson(const std::optional<std::vector<Entry>>& entries);

class RingHandler final : public Handler {
 public:
  static constexpr size_t kSize = 500;

  // A new, empty ring without a sink.
  RingHandler();

  bool Enabled(Level l) const override { return l >= Level::Info; }
  // Stores the entry and hands it to the sink; never fails.
  base::Result<void> Handle(const Record& r) const override;
  std::shared_ptr<const Handler> WithAttrs(const Attrs& attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

  // A copy of the stored entries, oldest first; nullopt when none are stored.
  std::optional<std::vector<Entry>> Entries() const;
  // Replaces the sink (an empty function removes it). Stored entries are not replayed. The sink runs on the
  // logging thread outside every lock; it must be safe to call from several threads and must not log
  // through this ring.
  void SetSink(Sink sink) const;

 private:
  struct State {
    std::mutex mu;
    std::deque<Entry> entries;
    std::shared_mutex sinkMu;
    std::shared_ptr<const Sink> sink;
  };
  RingHandler(std::shared_ptr<State> shared, Attrs attrs, std::string group)
      : shared_(std::move(shared)), attrs_(std::move(attrs)), group_(std::move(group)) {}

  std::shared_ptr<State> shared_;
  Attrs attrs_;        // bound attributes, in the order bound
  std::string group_;  // group names joined by "."
};

}  // namespace qm::logging
