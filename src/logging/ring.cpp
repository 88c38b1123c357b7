/*
 * Flattens each record into an Entry, stores it in a bounded queue and passes it to the sink, if
 * one is set. Derived handlers have their own bound attributes and group path but point to the
 * same state, so entries and sink are common to them. Queue and sink have separate locks, and
 * neither is held while the sink runs.
 */
#include "logging/ring.h"

namespace qm::logging {

base::Json Entry::ToJson() const {
  base::Json j = base::Json::object();
  j["time"] = Time;
  j["level"] = Level;
  j["message"] = Message;
  j["component"] = Component;
  if (!Fields.empty()) {
    base::Json f = base::Json::object();
    for (const auto& [k, v] : Fields) f[k] = v.ToJson();
    j["fields"] = std::move(f);
  }
  return j;
}

base::Json EntriesJson(const std::optional<std::vector<Entry>>& entries) {
  if (!entries) return nullptr;
  base::Json a = base::Json::array();
  for (const auto& e : *entries) a.push_back(e.ToJson());
  return a;
}

RingHandler::RingHandler() : shared_(std::make_shared<State>()) {}

base::Result<void> RingHandler::Handle(const Record& r) const {
  Entry e{base::RFC3339Nano(r.Time), std::string(LevelName(r.Lvl)), r.Message, "", {}};
  auto visit = [&](const Attr& a) {
    if (a.Key == "component" && group_.empty()) {
      e.Component = a.Val.Text();
      return;
    }
    std::string key = group_.empty() ? a.Key : group_ + "." + a.Key;
    // The last value for a key wins. Bound attributes are visited first, so the record's own
    // replace them.
    e.Fields.insert_or_assign(std::move(key), a.Val);
  };
  for (const auto& a : attrs_) visit(a);
  for (const auto& a : r.Attributes) visit(a);

  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->entries.push_back(e);
    while (shared_->entries.size() > kSize) shared_->entries.pop_front();
  }
  std::shared_ptr<const Sink> sink;
  {
    // Copying the pointer keeps the sink alive if SetSink replaces it meanwhile. A call already
    // under way may therefore still reach the old sink after SetSink has returned.
    std::shared_lock<std::shared_mutex> g(shared_->sinkMu);
    sink = shared_->sink;
  }
  if (sink) (*sink)(e);
  return {};
}

std::shared_ptr<const Handler> RingHandler::WithAttrs(const Attrs& attrs) const {
  Attrs all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  return std::shared_ptr<const Handler>(new RingHandler(shared_, std::move(all), group_));
}

std::shared_ptr<const Handler> RingHandler::WithGroup(std::string_view name) const {
  std::string g = group_.empty() ? std::string(name) : group_ + "." + std::string(name);
  return std::shared_ptr<const Handler>(new RingHandler(shared_, attrs_, std::move(g)));
}

std::optional<std::vector<Entry>> RingHandler::Entries() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  if (shared_->entries.empty()) return std::nullopt;
  return std::vector<Entry>(shared_->entries.begin(), shared_->entries.end());
}

void RingHandler::SetSink(Sink sink) const {
  // An empty function becomes a null pointer, which is what Handle tests before calling.
  auto p = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::unique_lock<std::shared_mutex> g(shared_->sinkMu);
  shared_->sink = std::move(p);
}

}  // namespace qm::logging
