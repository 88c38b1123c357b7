/*
 * Builds JSON log lines, passes records to several handlers and puts the agent's logger together.
 * JSONHandler keeps the attributes bound at each group depth as finished text, so logging formats
 * only the record's own members and then wraps the result outwards, group by group. multiHandler
 * forwards both records and derivations to its handlers, so a derived logger still reaches every
 * one of them.
 */
#include "logging/logging.h"

#include <unistd.h>

#include "base/paths.h"

namespace qm::logging {

namespace {

std::string JsonString(std::string_view s) { return base::Dump(base::Json(std::string(s))); }

void AppendMember(std::string& out, const Attr& a);

// Members of a group, joined by ","; empty when none is written.
std::string Members(const Attrs& attrs) {
  std::string out;
  for (const auto& a : attrs) AppendMember(out, a);
  return out;
}

void AppendMember(std::string& out, const Attr& a) {
  if (a.Val.IsGroup()) {
    std::string inner = Members(*std::get<Value::Group>(a.Val.Get()));
    // Tested before the comma is added, so an empty group leaves no stray comma. A group holding
    // only empty groups vanishes the same way.
    if (inner.empty()) return;
    if (!out.empty()) out += ',';
    if (a.Key.empty()) {  // a group without a name lends its members to the enclosing object
      out += inner;
    } else {
      out += JsonString(a.Key) + ":{" + inner + "}";
    }
    return;
  }
  if (!out.empty()) out += ',';
  out += JsonString(a.Key);
  out += ':';
  out += base::Dump(a.Val.ToJson());
}

void Join(std::string& out, const std::string& more) {
  if (more.empty()) return;
  if (!out.empty()) out += ',';
  out += more;
}

}  // namespace

JSONHandler::JSONHandler(std::shared_ptr<RotatingWriter> w, Level min) : w_(std::move(w)), min_(min) {}

base::Result<void> JSONHandler::Handle(const Record& r) const {
  // Innermost first: the record's own members sit in the deepest open group.
  std::string inner = levels_.back();
  Join(inner, Members(r.Attributes));
  // With a=1 bound, group g opened and b=2 in the record, inner starts as "b":2 and becomes
  // "a":1,"g":{"b":2} after one turn. levels_ is always one longer than groups_, so levels_[k - 1]
  // is the text just outside groups_[k - 1].
  for (size_t k = groups_.size(); k > 0; --k) {
    std::string outer = levels_[k - 1];
    if (!inner.empty()) Join(outer, groups_[k - 1] + ":{" + inner + "}");
    inner = std::move(outer);
  }
  std::string line = R"({"time":)" + JsonString(base::RFC3339Millis(r.Time)) + R"(,"level":)" +
                     JsonString(LevelName(r.Lvl)) + R"(,"msg":)" + JsonString(r.Message);
  if (!inner.empty()) line += "," + inner;
  line += "}\n";
  return w_->Write(line);
}

std::shared_ptr<const Handler> JSONHandler::WithAttrs(const Attrs& attrs) const {
  // The copy shares the writer, so derived handlers write to the same file.
  auto h = std::make_shared<JSONHandler>(*this);
  Join(h->levels_.back(), Members(attrs));
  return h;
}

std::shared_ptr<const Handler> JSONHandler::WithGroup(std::string_view name) const {
  auto h = std::make_shared<JSONHandler>(*this);
  h->groups_.push_back(JsonString(name));
  // Must go with the push to groups_: Handle and WithAttrs take the last level as the inside of
  // the deepest group.
  h->levels_.emplace_back();
  return h;
}

bool multiHandler::Enabled(Level l) const {
  for (const auto& h : hs_) {
    if (h->Enabled(l)) return true;
  }
  return false;
}

base::Result<void> multiHandler::Handle(const Record& r) const {
  base::Result<void> first;
  for (const auto& h : hs_) {
    // Enabled above is true as soon as one handler wants the level, so each must be asked again
    // here.
    if (!h->Enabled(r.Lvl)) continue;
    auto res = h->Handle(r);
    // The result starts as success and is replaced only while it still is one, so later failures
    // are dropped.
    if (!res && first) first = std::move(res);
  }
  return first;
}

std::shared_ptr<const Handler> multiHandler::WithAttrs(const Attrs& attrs) const {
  std::vector<std::shared_ptr<const Handler>> hs;
  hs.reserve(hs_.size());
  for (const auto& h : hs_) hs.push_back(h->WithAttrs(attrs));
  return std::make_shared<multiHandler>(std::move(hs));
}

std::shared_ptr<const Handler> multiHandler::WithGroup(std::string_view name) const {
  std::vector<std::shared_ptr<const Handler>> hs;
  hs.reserve(hs_.size());
  for (const auto& h : hs_) hs.push_back(h->WithGroup(name));
  return std::make_shared<multiHandler>(std::move(hs));
}

std::string LogPath(const std::string& dir) { return base::JoinPath(base::JoinPath(dir, "logs"), "app.log"); }

Logging New(const std::string& dir, bool console) {
  auto writer = std::make_shared<RotatingWriter>(LogPath(dir));
  auto ring = std::make_shared<RingHandler>();
  // The same ring goes into the list and back to the caller. Ring handlers derived later share its
  // storage, so the caller also sees what derived loggers record.
  std::vector<std::shared_ptr<const Handler>> hs{std::make_shared<JSONHandler>(writer, Level::Info), ring};
  if (console) hs.push_back(std::make_shared<TextHandler>(STDOUT_FILENO, Level::Info));
  return Logging{Logger(std::make_shared<multiHandler>(std::move(hs))), ring};
}

}  // namespace qm::logging
