/*
 * Sends DELETE requests for queued tasks to an HTTP server and keeps a bounded, mutex-guarded
 * memory of uuids. Both delete calls build a URL from the base address and hand it to one retry
 * loop, which repeats on network errors and 5xx, and stops at once on success, 404 or another
 * status. The uuid memory stands apart from the client: callers ask Seen and record with Mark
 * themselves.
 */
#include "apiclient/apiclient.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace qm::apiclient {
namespace {

using base::Error;
using base::Fail;

constexpr size_t kBodyKeep = 512;

// A fixed ASCII set: unlike std::isspace it ignores the locale and takes a negative char.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Keeps the first bytes of a body and lets the rest go by.
struct Drain {
  std::string kept;
  base::Result<void> operator()(std::string_view chunk) {
    // The size test keeps the subtraction from wrapping below zero. With 500 bytes kept, a
    // 100-byte chunk adds 12.
    if (kept.size() < kBodyKeep) kept.append(chunk.substr(0, kBodyKeep - kept.size()));
    return {};
  }
};

// The URL checks a request builder makes: the rest is the HTTP layer's business.
std::optional<std::string> MalformedURL(std::string_view url) {
  // Returns the reason for refusal, or nullopt when the URL passes. Bytes from 0x80 up are let
  // through.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return "invalid character in URL";
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "missing protocol scheme";
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return "unsupported protocol scheme " + base::Quote(scheme);
  std::string_view rest = url.substr(sep + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == ':') return "no host in URL";
  return std::nullopt;
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Dots are unreserved and would pass the loop unchanged, yet a bare "." or ".." segment can be
  // resolved away as a path step.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that c >> 4 stays within 0..15 for bytes above 0x7F; "a/b" becomes "a%2Fb".
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Trailing slashes are dropped because the paths added later begin with one. A null http gets a
// new client.
Client::Client(std::string baseURL, std::optional<logging::Logger> log, std::shared_ptr<httpc::Client> http)
    : baseURL_(std::move(baseURL)),
      http_(http ? std::move(http) : httpc::NewClient()),
      log_((log ? *log : logging::Default()).With("component", "apiclient")) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

std::unique_ptr<Client> New(std::string baseURL, std::optional<logging::Logger> log) {
  return std::make_unique<Client>(std::move(baseURL), std::move(log));
}

base::Result<void> Client::DeleteQueueTask(const base::Context& ctx, std::string_view uuid) const {
  // An empty uuid would leave the bare "/queue-task/" path, the one ClearAllQueueTasks addresses.
  if (uuid.empty()) return Fail("apiclient: empty uuid");
  return deleteWithRetry(ctx, baseURL_ + "/queue-task/" + EscapePathSegment(uuid), "delete task", uuid);
}

base::Result<void> Client::ClearAllQueueTasks(const base::Context& ctx) const {
  return deleteWithRetry(ctx, baseURL_ + "/queue-task/?confirm=" + EscapePathSegment(ClearConfirmation),
                         "clear queue", "");
}

base::Result<void> Client::deleteWithRetry(const base::Context& ctx, const std::string& url, std::string_view what,
                                           std::string_view uuid) const {
  // One try without a wait, then one per backoff: attempt 2 waits Backoffs[0].
  const int attempts = static_cast<int>(Backoffs.size()) + 1;
  std::optional<Error> last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt >= 2) {
      auto wait = Backoffs[attempt - 2];
      log_.Info(fmt::format("retrying {}", what),
                {{"attempt", attempt}, {"of", attempts}, {"after", wait}, {"uuid", uuid}});
      // An interrupted wait ends the whole call with the context's error, not the last server
      // error.
      if (auto err = ctx.Sleep(wait)) return Fail(*err);
    }
    if (auto bad = MalformedURL(url)) {
      return Fail(Error::Wrap("apiclient: build request", Error(fmt::format("parse {}: {}", base::Quote(url), *bad))));
    }
    httpc::Request req;
    req.Method = "DELETE";
    req.URL = url;
    req.Header = {{"Accept", "application/json"}};
    req.Timeout = RequestTimeout;
    Drain body;
    // Passed by reference so that the bytes land in this body, not in a copy of it.
    auto resp = http_->Stream(ctx, req, std::ref(body));
    if (!resp) {
      log_.Warn(fmt::format("{} failed: network", what),
                {{"attempt", attempt}, {"of", attempts}, {"uuid", uuid}, {"error", resp.error()}});
      last = resp.error();
      continue;
    }
    std::string drained = Trim(body.kept);
    int status = resp->StatusCode;
    if (status >= 200 && status <= 299) {
      log_.Info(fmt::format("{} ok", what), {{"status", status}, {"attempt", attempt}, {"uuid", uuid}});
      return {};
    }
    // Gone is what the caller wanted; an earlier attempt may have deleted it and lost its reply.
    if (status == 404) {
      log_.Info(fmt::format("{} already gone (404)", what), {{"uuid", uuid}});
      return {};
    }
    // Repeating the same request is kept for 5xx; what is left here, redirects and 4xx, fails at
    // once.
    if (status < 500) return base::Failf("apiclient: {} failed with status {}: {}", what, status, drained);
    last = Error(fmt::format("server {}: {}", status, drained));
    log_.Warn(fmt::format("{} failed: server error", what),
              {{"status", status}, {"attempt", attempt}, {"of", attempts}, {"uuid", uuid}, {"body", drained}});
  }
  // last is set here: at least one attempt runs, and both paths that go on to another store an
  // error first.
  return Fail(Error::Wrapf(*last, "apiclient: {} gave up after {} attempts", what, attempts));
}

// A lookup does not refresh the uuid's place in the eviction order; only Mark does.
bool Idempotency::Seen(std::string_view uuid) const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.find(uuid) != items_.end();
}

void Idempotency::Mark(std::string_view uuid) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = items_.find(uuid); it != items_.end()) {
    // splice moves the node without invalidating the iterator held in items_.
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(uuid);
  items_.emplace(order_.front(), order_.begin());
  // The back is the uuid marked longest ago. With capacity 2, marking a, b, a, c drops b. A
  // capacity of zero or less means no limit.
  if (capacity_ > 0 && static_cast<int>(order_.size()) > capacity_) {
    // The map entry goes first, while order_.back() still names it.
    items_.erase(order_.back());
    order_.pop_back();
  }
}

int Idempotency::Len() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(order_.size());
}

std::unique_ptr<Idempotency> NewIdempotency(int capacity) { return std::make_unique<Idempotency>(capacity); }

}  // namespace qm::apiclient
