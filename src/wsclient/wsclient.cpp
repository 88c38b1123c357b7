#include "wsclient/wsclient.h"

#include <cmath>

#include "base/quote.h"
#include "wsclient/transport.h"

namespace qm::wsclient {
namespace {

constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kDefaultHandshake = std::chrono::seconds(45);
constexpr size_t kTextLogBytes = 100;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End of the JSON value starting at s[i]; the text is already known to be valid JSON.
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = ValueEnd(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  return i;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) return false;
    i += static_cast<size_t>(r.len);
  }
  return true;
}

// Reads a JSON string token into out.
bool StringValue(std::string_view token, std::string& out) {
  if (token.empty() || token.front() != '"') return false;
  // Without escapes and with valid UTF-8 the text is the token's inside; anything else is decoded.
  if (token.find('\\') == std::string_view::npos && ValidUTF8(token)) {
    out.assign(token.substr(1, token.size() - 2));
    return true;
  }
  auto j = base::ParseInput(token);
  if (!j || !j->is_string()) return false;
  out = j->get<std::string>();
  return true;
}

// Fills type and data from a valid JSON object; members match case-insensitively and the later one wins,
// a null "type" changes nothing. False when "type" holds a value that is not a text.
bool ReadMembers(std::string_view s, std::string& type, std::string_view& data) {
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = SkipSpace(s, i + 1);
  std::string key;
  while (i < s.size() && s[i] != '}') {
    size_t keyEnd = ValueEnd(s, i);
    if (!StringValue(s.substr(i, keyEnd - i), key)) return false;
    i = SkipSpace(s, keyEnd);
    i = SkipSpace(s, i + 1);  // ':'
    size_t valEnd = ValueEnd(s, i);
    std::string_view value = s.substr(i, valEnd - i);
    if (base::EqualFold(key, "type")) {
      if (value != "null" && !StringValue(value, type)) return false;
    } else if (base::EqualFold(key, "data")) {
      data = value;
    }
    i = SkipSpace(s, valEnd);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return true;
}

// Numbers that JSON cannot carry make the message unsendable rather than silently null.
std::optional<base::Error> Unencodable(const base::Json& j) {
  if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    return base::Error::Newf("json: unsupported value: {}", j.get<double>());
  }
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (auto e = Unencodable(v)) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

Message Decode(std::string frame) {
  Message m;
  // The frame is checked whole first (syntax and UTF-8); only a valid object is scanned for its members.
  if (base::ValidJson(frame)) {
    std::string type;
    std::string_view data;
    if (ReadMembers(frame, type, data) && !type.empty()) {
      m.Type = std::move(type);
      m.Data.assign(data);
      return m;
    }
  }
  m.Type = "text";
  m.Raw = std::move(frame);
  return m;
}

Client::Client(Config cfg)
    : cfg_([&] {
        if (cfg.ReconnectInterval <= std::chrono::milliseconds::zero()) cfg.ReconnectInterval = kDefaultInterval;
        if (cfg.HandshakeTimeout <= std::chrono::milliseconds::zero()) cfg.HandshakeTimeout = kDefaultHandshake;
        return std::move(cfg);
      }()),
      log_((cfg_.Log ? *cfg_.Log : logging::Default()).With("component", cfg_.Name)),
      loop_(detail::NewLoop()) {}

std::unique_ptr<Client> New(Config cfg) { return std::make_unique<Client>(std::move(cfg)); }

Client::~Client() {
  std::thread t;
  std::shared_ptr<detail::Conn> c;
  {
    std::lock_guard<std::mutex> g(mu_);
    closing_ = true;
    manual_ = true;
    c = conn_;
    t = std::move(thread_);
  }
  wake_.notify_all();
  loop_->Interrupt();
  if (c) c->Close();
  if (t.joinable()) t.join();
}

void Client::Connect() {
  std::thread old;
  {
    std::lock_guard<std::mutex> g(mu_);
    manual_ = false;
    if (running_ || closing_) return;
    running_ = true;
    attempts_ = 0;  // a new task starts with "connecting", as its first attempt
    // A task that ended has cleared running_ as its last step; its thread is only returning.
    old = std::move(thread_);
    thread_ = std::thread([this] { run(); });
  }
  if (old.joinable()) old.join();
}

void Client::Disconnect() {
  std::shared_ptr<detail::Conn> c;
  {
    // One step with the flag, so that the task cannot show a later attempt over it.
    std::lock_guard<std::mutex> g(mu_);
    manual_ = true;
    status_ = StatusDisconnected;
    c = conn_;
  }
  if (c) c->Close();
  notifyStatus();
  log_.Info("disconnected");
}

Status Client::Status() const {
  std::lock_guard<std::mutex> g(mu_);
  return status_;
}

int Client::ReconnectAttempts() const {
  std::lock_guard<std::mutex> g(mu_);
  return attempts_;
}

bool Client::Running() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

bool Client::SendJSON(std::string_view type, const base::Json& data) {
  base::Json msg = base::Json::object();
  msg["type"] = std::string(type);
  msg["data"] = data;
  if (auto err = Unencodable(data)) {
    log_.Error("failed to marshal message", {{"type", type}, {"error", *err}});
    return false;
  }
  if (!sendRaw(base::Dump(msg))) return false;
  log_.Info("message sent", {{"type", type}});
  return true;
}

bool Client::SendText(std::string_view text) { return sendRaw(text); }

bool Client::sendRaw(std::string_view bytes) {
  std::shared_ptr<detail::Conn> c;
  {
    std::lock_guard<std::mutex> g(mu_);
    c = conn_;
  }
  if (!c) {
    log_.Error("cannot send message - not connected");
    return false;
  }
  // The connection writes one frame at a time in call order; no lock is held while it does, so a callback
  // on the connection thread can send while other threads wait for their own frames.
  if (auto r = c->Write(bytes); !r) {
    log_.Error("error sending message", {{"error", r.error()}});
    return false;
  }
  return true;
}

void Client::setStatus(std::string_view s) {
  {
    std::lock_guard<std::mutex> g(mu_);
    status_ = std::string(s);
  }
  notifyStatus();
}

void Client::notifyStatus() {
  std::unique_lock<std::mutex> lk(mu_);
  // One thread at a time tells the owner, always the status as it is now, until the owner has seen the
  // latest: a change made by another thread meanwhile, or by the callback itself, is told by the thread
  // already telling, after its callback returns.
  if (notifying_) return;
  notifying_ = true;
  while (status_ != notified_) {
    notified_ = status_;
    std::string s = status_;
    lk.unlock();
    if (cfg_.OnStatusChange) cfg_.OnStatusChange(s);
    lk.lock();
  }
  notifying_ = false;
}

bool Client::finalCheck() {
  std::lock_guard<std::mutex> g(mu_);
  if (manual_) {
    running_ = false;
    return true;
  }
  return false;
}

void Client::run() {
  for (;;) {
    int attempts = 0;
    {
      // The check and the new status are one step: a Disconnect either comes before and ends the task, or
      // after and shows "disconnected" over it.
      std::lock_guard<std::mutex> g(mu_);
      if (manual_) {
        running_ = false;
        return;
      }
      attempts = attempts_;
      status_ = attempts > 0 ? StatusReconnecting : StatusConnecting;
    }
    notifyStatus();
    if (attempts > 0) log_.Info("reconnecting", {{"attempt", attempts}});
    log_.Info("connecting", {{"url", cfg_.URL}});

    auto dialed = loop_->Dial(cfg_.URL, cfg_.HandshakeTimeout);
    if (!dialed) {
      log_.Error("connection failed", {{"error", dialed.error()}});
      bool manual = false;
      {
        // After a Disconnect the state is "disconnected", not trying: a late dial failure does not show "error".
        std::lock_guard<std::mutex> g(mu_);
        ++attempts_;
        manual = manual_;
        status_ = manual ? StatusDisconnected : StatusError;
      }
      notifyStatus();
      if (manual && finalCheck()) return;
    } else {
      std::shared_ptr<detail::Conn> conn = std::move(*dialed);
      bool stopped = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        stopped = manual_;
        if (!stopped) {
          conn_ = conn;
          attempts_ = 0;
          status_ = StatusConnected;
        }
      }
      if (stopped) {
        // Disconnect came during the dial: the new connection is dropped before the task may end, so that
        // a task started after it never shares the io_context with this one.
        conn->Shutdown();
        setStatus(StatusDisconnected);
        if (finalCheck()) return;
        continue;
      }
      notifyStatus();
      log_.Info("connected successfully");
      if (cfg_.OnConnected) cfg_.OnConnected(*this);
      readLoop(*conn);
      bool manual = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        conn_.reset();
        manual = manual_;
        ++attempts_;
        if (manual) status_ = StatusDisconnected;
      }
      if (manual) {
        notifyStatus();
        if (finalCheck()) return;
      }
    }
    // The interval is not cut short by Disconnect (the flag is looked at when it ends), only by shutdown.
    std::unique_lock<std::mutex> lk(mu_);
    wake_.wait_for(lk, cfg_.ReconnectInterval, [this] { return closing_; });
  }
}

void Client::readLoop(detail::Conn& conn) {
  std::string frame;
  for (;;) {
    auto r = conn.Read(frame);
    if (!r) {
      log_.Info("connection closed", {{"error", r.error()}});
      break;
    }
    dispatch(std::move(frame));
    frame.clear();
  }
  conn.Shutdown();
}

void Client::dispatch(std::string frame) {
  Message m = Decode(std::move(frame));
  if (m.Type == "text") {
    log_.Info("text message received", {{"text", std::string_view(m.Raw).substr(0, kTextLogBytes)}});
  } else {
    log_.Info("message received", {{"type", m.Type}});
  }
  if (cfg_.OnMessage) cfg_.OnMessage(*this, m);
}

}  // namespace qm::wsclient
