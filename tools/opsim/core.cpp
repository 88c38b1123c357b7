#include "opsim/core.h"

#include <algorithm>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "apiclient/apiclient.h"
#include "base/timefmt.h"
#include "opsim/pdf.h"

namespace qm::opsim {
namespace {

using base::Json;

constexpr std::string_view kConfirmation = apiclient::ClearConfirmation;  // shared with the agent
constexpr size_t kKeepEvents = 10000;
constexpr auto kMaxPoll = std::chrono::seconds(60);

Answer JsonAnswer(int status, const Json& body) { return Answer{status, "application/json", base::Dump(body)}; }
Answer ErrorAnswer(int status, std::string_view text) { return JsonAnswer(status, Json{{"error", text}}); }

std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::string form(pair);
    std::replace(form.begin(), form.end(), '+', ' ');  // form encoding: "+" is a blank in a query
    size_t eq = form.find('=');
    if (PercentDecode(std::string_view(form).substr(0, eq)) == name) {
      return eq == std::string::npos ? std::string() : PercentDecode(std::string_view(form).substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::optional<Channel> ChannelParam(std::string_view query) {
  auto v = QueryParam(query, "channel");
  if (v == "print") return Channel::Print;
  if (v == "cash") return Channel::Cash;
  return std::nullopt;
}

// A short, safe form of a rejected token for the screen.
std::string Masked(std::string_view s) {
  return s.size() <= 4 ? std::string("...") : std::string(s.substr(0, 4)) + "...";
}

std::string Shorten(std::string_view s, size_t n = 160) {
  return s.size() <= n ? std::string(s) : std::string(s.substr(0, n)) + "...";
}

}  // namespace

std::string_view ChannelName(Channel c) { return c == Channel::Print ? "print" : "cash"; }

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || n < 0) return std::nullopt;
  std::string_view unit(p, static_cast<size_t>(s.data() + s.size() - p));
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s" || unit.empty()) return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  return std::nullopt;
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string NewUUID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  a = (a & 0xffffffffffff0fffull) | 0x0000000000004000ull;  // version 4
  b = (b & 0x3fffffffffffffffull) | 0x8000000000000000ull;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffull);
}

Json SampleTask(int64_t orderID) {
  return Json{{"v", 1},
              {"kind", "fiscal_receipt"},
              {"order",
               {{"id", orderID},
                {"total_to_pay", "61.49"},
                {"products", Json::array({Json{{"name", "Kubek ceramiczny"}, {"quantity", 1}, {"price", "39.99"},
                                               {"tax_rate", "23.00"}},
                                          Json{{"name", "Herbata zielona"}, {"quantity", 2}, {"price", "5.50"},
                                               {"tax_rate", "5.00"}}})},
                {"delivery", {{"cost", "10.50"}}}}}};
}

Core::Core(Options o, Links& links, std::function<void(const std::string&)> say)
    : opts_(std::move(o)), links_(links), say_(std::move(say)) {}

void Core::Event(Channel* c, std::string kind, Json detail, const std::string& line) {
  Json e = Json::object();
  e["seq"] = ++seq_;
  e["time"] = base::NowMillis();
  e["channel"] = c ? Json(ChannelName(*c)) : Json(nullptr);
  e["kind"] = std::move(kind);
  for (auto& [k, v] : detail.items()) e[k] = v;
  events_.push_back(std::move(e));
  if (events_.size() > kKeepEvents) events_.pop_front();
  say_(c ? fmt::format("[{}] {}", ChannelName(*c), line) : line);
  if (OnEvent) OnEvent();
}

int Core::Count(Channel c, bool authenticatedOnly) const {
  int n = 0;
  for (const auto& [id, conn] : conns_) n += conn.channel == c && (!authenticatedOnly || conn.authenticated);
  return n;
}

void Core::Opened(Channel c, int id, const std::string& peer) {
  conns_[id] = Conn{c, peer, false};
  Event(&c, "connected", Json{{"id", id}, {"peer", peer}}, fmt::format("agent connected from {} (#{})", peer, id));
}

bool Core::Authenticate(Channel c, int id, std::string_view frame, bool binary) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return false;
  if (binary || frame != opts_.Token) {
    Event(&c, "rejected", Json{{"id", id}},
          fmt::format("#{} sent a wrong token {}: answering \"{}\"", id, Masked(frame), InvalidToken()));
    return false;
  }
  it->second.authenticated = true;
  Event(&c, "authenticated", Json{{"id", id}}, fmt::format("#{} authenticated", id));
  return true;
}

std::vector<std::string> Core::Backlog(Channel c) const {
  std::vector<std::string> out;
  if (c == Channel::Cash) {
    for (const auto& t : queue_) out.push_back(TaskFrame(t));
  }
  return out;
}

void Core::Received(Channel c, int id, std::string_view frame, bool binary) {
  Json rec = Json::object();
  rec["seq"] = seq_ + 1;
  rec["conn"] = id;
  rec["text"] = std::string(frame);
  rec["type"] = "text";
  rec["data"] = nullptr;
  if (!binary) {
    if (auto j = base::ParseJson(frame); j && j->is_object() && j->contains("type") && (*j)["type"].is_string()) {
      rec["type"] = (*j)["type"];
      rec["data"] = j->value("data", Json(nullptr));
    }
  }
  auto& list = received_[static_cast<int>(c)];
  list.push_back(rec);
  if (list.size() > kKeepEvents) list.erase(list.begin());
  std::string type = rec["type"];
  std::string shown = rec["data"].is_null() ? "" : " " + Shorten(base::Dump(rec["data"]));
  Event(&c, "received", rec, fmt::format("#{} agent sent {}{}", id, type == "text" ? Shorten(frame) : type, shown));
}

void Core::Closed(Channel c, int id, const std::string& why) {
  conns_.erase(id);
  Event(&c, "closed", Json{{"id", id}, {"reason", why}}, fmt::format("#{} closed: {}", id, why));
}

std::string Core::TaskFrame(const Task& t) const { return base::Dump(Json{{"uuid", t.uuid}, {"task", t.task}}); }

void Core::PingAll() {
  Channel chans[] = {Channel::Print, Channel::Cash};
  for (Channel c : chans) {
    if (Count(c, true) == 0) continue;
    int n = links_.Send(c, R"({"type":"ping"})");
    Event(&c, "ping", Json{{"connections", n}}, fmt::format("ping sent to {} connection(s)", n));
  }
}

void Core::ResendAll() {
  Channel c = Channel::Cash;
  if (queue_.empty() || Count(c, true) == 0) return;
  for (const auto& t : queue_) links_.Send(c, TaskFrame(t));
  Event(&c, "redelivered", Json{{"tasks", queue_.size()}},
        fmt::format("{} queued task(s) delivered again", queue_.size()));
}

std::variant<Answer, Poll> Core::Handle(std::string_view method, std::string_view target, std::string_view body) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

  if (path.starts_with("/api/queue-task/")) return QueueAPI(method, path.substr(16), query);
  for (std::string_view kind : {"labels", "invoices"}) {
    std::string prefix = fmt::format("/{}/", kind);
    if (path.starts_with(prefix)) return Document(method, kind, path.substr(prefix.size()));
  }
  if (path == "/control/state" && method == "GET") return State();
  if (path == "/control/events" && method == "GET") {
    Poll p;
    auto after = QueryParam(query, "after");
    auto wait = QueryParam(query, "wait");
    if (after && !after->empty()) {
      auto [ptr, ec] = std::from_chars(after->data(), after->data() + after->size(), p.After);
      if (ec != std::errc()) return ErrorAnswer(400, "after: not a number");
    }
    if (wait && !wait->empty()) {
      auto d = ParseDuration(*wait);
      if (!d) return ErrorAnswer(400, "wait: not a duration (500ms, 5s)");
      p.Wait = std::min<std::chrono::milliseconds>(*d, kMaxPoll);
    }
    if (p.Wait.count() == 0 || seq_ > p.After) return EventsAfter(p.After);
    return p;
  }
  if (path.starts_with("/control/")) {
    if (method != "POST") return ErrorAnswer(405, "use POST");
    if (path == "/control/send") return ControlSend(query, body);
    if (path == "/control/disconnect") return ControlDisconnect(query);
    Json in = Json::object();
    if (!body.empty()) {
      auto parsed = base::ParseJson(body);
      if (!parsed || !parsed->is_object()) return ErrorAnswer(400, "body must be a JSON object");
      in = std::move(*parsed);
    }
    if (path == "/control/print") return ControlPrint(in);
    if (path == "/control/fiscal") return ControlFiscal(in);
    if (path == "/control/api-failures") return ControlApiFailures(in);
  }
  if (path == "/" && method == "GET") {
    return Answer{200, "text/plain; charset=utf-8", "Quillmark operator-server simulator; see qm-opsim --help.\n"};
  }
  return ErrorAnswer(404, "not found");
}

Answer Core::EventsAfter(uint64_t after) const {
  Json list = Json::array();
  for (const auto& e : events_) {
    if (e["seq"].get<uint64_t>() > after) list.push_back(e);
  }
  return JsonAnswer(200, Json{{"events", list}, {"last", seq_}});
}

Answer Core::QueueAPI(std::string_view method, std::string_view rest, std::string_view query) {
  std::string target = fmt::format("/api/queue-task/{}{}{}", rest, query.empty() ? "" : "?", query);
  if (method != "DELETE") return ErrorAnswer(405, "use DELETE");
  if (apiFailCount_ > 0) {
    --apiFailCount_;
    Event(nullptr, "api_failure", Json{{"status", apiFailStatus_}, {"target", target}},
          fmt::format("[api] DELETE {} -> {} (failure asked for)", target, apiFailStatus_));
    return ErrorAnswer(apiFailStatus_, "simulated failure");
  }
  if (rest.empty()) {
    auto confirm = QueryParam(query, "confirm");
    if (confirm != kConfirmation) {
      Event(nullptr, "clear_refused", Json::object(),
            fmt::format("[api] DELETE {} -> 400 (wrong or missing confirmation)", target));
      return ErrorAnswer(400, "confirmation phrase required");
    }
    size_t n = queue_.size();
    for (const auto& t : queue_) deleted_.push_back(t.uuid);
    queue_.clear();
    Event(nullptr, "cleared", Json{{"count", n}}, fmt::format("[api] queue cleared: {} task(s) deleted", n));
    return JsonAnswer(200, Json{{"deleted", n}});
  }
  if (rest.find('/') != std::string_view::npos) return ErrorAnswer(404, "not found");
  std::string uuid = PercentDecode(rest);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Task& t) { return t.uuid == uuid; });
  if (it == queue_.end()) {
    Event(nullptr, "delete_missing", Json{{"uuid", uuid}}, fmt::format("[api] DELETE task {} -> 404", uuid));
    return ErrorAnswer(404, "task not found");
  }
  queue_.erase(it);
  deleted_.push_back(uuid);
  Event(nullptr, "deleted", Json{{"uuid", uuid}}, fmt::format("[api] DELETE task {} -> 204", uuid));
  return Answer{204, "", ""};
}

Answer Core::Document(std::string_view method, std::string_view kind, std::string_view name) {
  if (method != "GET" && method != "HEAD") return ErrorAnswer(405, "use GET");
  std::string decoded = PercentDecode(name);
  if (!decoded.ends_with(".pdf") || decoded.size() <= 4 || decoded.find('/') != std::string::npos) {
    return ErrorAnswer(404, "documents are named <name>.pdf");
  }
  std::string stem = decoded.substr(0, decoded.size() - 4);
  bool invoice = kind == "invoices";
  std::vector<std::string> lines;
  if (invoice) {
    lines = {"Seller: Quillmark test shop", "Buyer: Jan Kowalski", "", "1 x Kubek ceramiczny     39.99",
             "2 x Herbata zielona        11.00", "Delivery                   10.50", "Total PLN                  61.49"};
  } else {
    lines = {"To: Jan Kowalski", "ul. Testowa 1", "00-001 Warszawa", "", "Parcel " + stem};
  }
  lines.push_back("");
  lines.push_back("Printed by the operator-server simulator");
  Event(nullptr, "document", Json{{"path", fmt::format("/{}/{}", kind, decoded)}},
        fmt::format("[http] {} /{}/{}", method, kind, decoded));
  return Answer{200, "application/pdf", MakePdf((invoice ? "INVOICE " : "SHIPPING LABEL ") + stem, lines)};
}

Answer Core::ControlPrint(const Json& in) {
  std::string url, label;
  bool bare = false;
  std::string document = "label";
  if (auto r = base::ReadString(in, "pdf_url", url, "pdf_url"); !r) return ErrorAnswer(400, r.error().Text());
  if (auto r = base::ReadString(in, "printer_label", label, "printer_label"); !r) {
    return ErrorAnswer(400, r.error().Text());
  }
  if (auto r = base::ReadBool(in, "bare", bare, "bare"); !r) return ErrorAnswer(400, r.error().Text());
  if (auto r = base::ReadString(in, "document", document, "document"); !r) return ErrorAnswer(400, r.error().Text());
  if (url.empty()) {
    if (document != "label" && document != "invoice") return ErrorAnswer(400, "document: label or invoice");
    ++documents_;
    url = fmt::format("{}/{}s/{}-{}.pdf", httpBase_, document, document, documents_);
    if (label.empty() && !in.contains("printer_label")) label = document == "invoice" ? "Factura Printer" : "Label Printer";
  }
  std::string frame;
  if (bare) {
    frame = url;
  } else {
    Json data{{"pdf_url", url}};
    if (!label.empty() || in.contains("printer_label")) data["printer_label"] = label;
    frame = base::Dump(Json{{"type", "print_label"}, {"data", data}});
  }
  Channel c = Channel::Print;
  int n = links_.Send(c, frame);
  Event(&c, "sent", Json{{"frame", frame}, {"connections", n}},
        fmt::format("print request sent to {} connection(s): {}", n, frame));
  return JsonAnswer(200, Json{{"sent", n}, {"frame", frame}, {"pdf_url", url}});
}

Answer Core::ControlSend(std::string_view query, std::string_view body) {
  auto c = ChannelParam(query);
  if (!c) return ErrorAnswer(400, "channel: print or cash");
  std::string frame(body);
  int n = links_.Send(*c, frame);
  Event(&*c, "sent", Json{{"frame", frame}, {"connections", n}},
        fmt::format("frame sent to {} connection(s): {}", n, Shorten(frame)));
  return JsonAnswer(200, Json{{"sent", n}});
}

Answer Core::ControlFiscal(const Json& in) {
  Task t;
  if (auto r = base::ReadString(in, "uuid", t.uuid, "uuid"); !r) return ErrorAnswer(400, r.error().Text());
  if (t.uuid.empty()) t.uuid = NewUUID();
  if (const Json* task = base::Member(in, "task"); task != nullptr && !task->is_null()) {
    if (task->is_string()) {
      t.task = task->get<std::string>();
    } else if (task->is_object()) {
      t.task = base::Dump(*task);
    } else {
      return ErrorAnswer(400, "task: an object or a JSON text");
    }
  } else {
    t.task = base::Dump(SampleTask(1000 + static_cast<int64_t>(queue_.size() + deleted_.size()) + 1));
  }
  auto same = std::find_if(queue_.begin(), queue_.end(), [&](const Task& q) { return q.uuid == t.uuid; });
  if (same != queue_.end()) {
    same->task = t.task;
  } else {
    queue_.push_back(t);
  }
  Channel c = Channel::Cash;
  int n = links_.Send(c, TaskFrame(t));
  Event(&c, "queued", Json{{"uuid", t.uuid}, {"connections", n}},
        fmt::format("fiscal task {} queued, sent to {} connection(s)", t.uuid, n));
  return JsonAnswer(200, Json{{"uuid", t.uuid}, {"sent", n}});
}

Answer Core::ControlDisconnect(std::string_view query) {
  auto v = QueryParam(query, "channel");
  std::vector<Channel> chans;
  if (v == "print" || v == "all") chans.push_back(Channel::Print);
  if (v == "cash" || v == "all") chans.push_back(Channel::Cash);
  if (chans.empty()) return ErrorAnswer(400, "channel: print, cash or all");
  for (Channel c : chans) {
    links_.Drop(c);
    Event(&c, "dropped", Json::object(), "connections dropped on request");
  }
  return JsonAnswer(200, Json::object());
}

Answer Core::ControlApiFailures(const Json& in) {
  int64_t status = 503, count = 1;
  if (auto r = base::ReadInt(in, "status", status, "status"); !r) return ErrorAnswer(400, r.error().Text());
  if (auto r = base::ReadInt(in, "count", count, "count"); !r) return ErrorAnswer(400, r.error().Text());
  if (status < 100 || status > 599 || count < 0) return ErrorAnswer(400, "status 100-599, count 0 or more");
  apiFailStatus_ = static_cast<int>(status);
  apiFailCount_ = static_cast<int>(count);
  Event(nullptr, "api_failures", Json{{"status", status}, {"count", count}},
        fmt::format("[api] the next {} request(s) will be answered {}", count, status));
  return JsonAnswer(200, Json::object());
}

Answer Core::State() const {
  Json queue = Json::array();
  for (const auto& t : queue_) queue.push_back(Json{{"uuid", t.uuid}, {"task", t.task}});
  auto channel = [&](Channel c) {
    return Json{{"connections", Count(c, false)},
                {"authenticated", Count(c, true)},
                {"received", received_[static_cast<int>(c)]}};
  };
  return JsonAnswer(200, Json{{"print", channel(Channel::Print)},
                              {"cash", channel(Channel::Cash)},
                              {"queue", queue},
                              {"deleted", deleted_},
                              {"last_event", seq_}});
}

}  // namespace qm::opsim
