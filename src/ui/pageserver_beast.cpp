/*
 * Serves the page over HTTP and carries its operations and events over WebSocket, using
 * Boost.Beast on one I/O thread. Server accepts a connection and gives it to a Request, which
 * reads, checks and answers in a loop while the connection is kept alive. A valid upgrade moves
 * the socket on to a Page, which stays in the server's set until its read fails. Operations leave
 * the I/O thread through Server::Run and their results are posted back to it, so the pages and
 * their queues need no lock; only the tickets have one.
 */
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/tasks.h"
#include "ui/assets/assets.h"
#include "ui/pageserver.h"
#include "ui/request.h"

namespace qm::ui {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using base::Json;

constexpr std::string_view kCookie = "qm_session";
constexpr size_t kSecretBytes = 32;               // 256 bits
constexpr size_t kMaxFrame = 1 << 20;             // a settings record is a few KiB
constexpr size_t kMaxQueuedFrames = 10000;        // a page this far behind is dropped
constexpr auto kRequestLimit = std::chrono::seconds(30);

// The query member `key` of a target ("/?t=abc&x=1"), or nothing.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key) {
  // For key "x" in "/?t=abc&x=1" the pair "t=abc" is passed over and "x=1" gives "1". The view
  // points into target, and nothing is percent-decoded.
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The value of cookie `name` in a Cookie header, or nothing.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  // In "a=1; qm_session=ff" the first pair ends at the semicolon, the blank before the second is
  // dropped, and the result is "ff".
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header = header.substr(semi + 1);
  }
  return std::nullopt;
}

class Server;

// One open bridge. The handlers of its pending reads and writes share ownership of it, as do the
// callbacks of queued operations, so a reply that arrives after the connection ended still finds a
// live object and is dropped because closed_ is set.
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(Server& srv, tcp::socket sock) : srv_(srv), ws_(std::move(sock)) {}
  void Start(http::request<http::string_body> req);
  // On the I/O thread.
  void Send(std::shared_ptr<const std::string> frame);
  void Close();
  void Finished() { --pending_; }

 private:
  void Read();
  void OnFrame(std::string text);
  void Reply(const Json& id, base::Result<Json> r);
  void Pump();

  Server& srv_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::deque<std::shared_ptr<const std::string>> out_;
  bool writing_ = false;
  bool closed_ = false;
  size_t pending_ = 0;  // operations queued or running for this page
};

class Request : public std::enable_shared_from_this<Request> {
 public:
  Request(Server& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {}
  void Read();

 private:
  void Handle();
  void Write(http::response<http::string_body> res);
  void Refuse(std::string_view reason);

  Server& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

class Server final : public PageServer {
 public:
  Server(PageOptions opts, CallFunc call)
      : opts_(std::move(opts)),
        log_(opts_.Log.With("component", "pageserver")),
        call_(std::move(call)),
        workers_(opts_.Workers),
        acceptor_(ioc_) {}

  ~Server() override { Stop(); }

  base::Result<void> Listen() {
    // The secret in the URL and the one in the cookie are separate, and both are new in each run,
    // so an earlier run's cookie no longer matches.
    auto secret = RandomHex(kSecretBytes);
    if (!secret) return base::Fail(base::Error::Wrap("page secret", secret.error()));
    auto session = RandomHex(kSecretBytes);
    if (!session) return base::Fail(base::Error::Wrap("page secret", session.error()));
    secret_ = *secret;
    session_ = *session;
    error_code ec;
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), opts_.Port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::Failf("listen 127.0.0.1:{}: {}", opts_.Port, ec.message());
    // With port 0 the system has chosen by now, so the real number is read back for the URLs and
    // the Origin check.
    port_ = acceptor_.local_endpoint().port();
    origin_ = fmt::format("http://127.0.0.1:{}", port_);
    // The first accept is queued before the thread starts, because run() returns at once when it
    // has no work. The members set above are not written again, so other threads read them without
    // a lock.
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  uint16_t Port() const override { return port_; }
  std::string URL() const override { return fmt::format("{}/?t={}", origin_, secret_); }

  std::string TicketURL() override {
    // A failing random source leaves no usable ticket: a URL that is refused is the honest answer.
    std::string ticket = RandomHex(kSecretBytes).value_or("");
    if (!ticket.empty()) {
      std::lock_guard<std::mutex> g(ticketMu_);
      tickets_.insert(ticket);
    }
    return fmt::format("{}/?ticket={}", origin_, ticket);
  }

  void Broadcast(std::string_view event, const Json& payload) override {
    auto frame = std::make_shared<const std::string>(base::Dump(Json{{"event", event}, {"payload", payload}}));
    net::post(ioc_, [this, frame] {
      // Send may close a slow page here, but Close does not erase it from pages_; its read handler
      // does that later, so the loop's iterator stays valid.
      for (const auto& p : pages_) p->Send(frame);
    });
  }

  void Stop() override {
    // A second caller waits until the first has finished. Stop must not run on the I/O thread,
    // which would then be joining itself.
    std::call_once(stopped_, [this] {
      if (thread_.joinable()) {
        net::post(ioc_, [this] {
          error_code ignored;
          acceptor_.close(ignored);
          for (const auto& p : pages_) p->Close();
        });
      }
      // Operations still running finish first: their replies go nowhere, but they must not outlive us.
      workers_.Shutdown(base::Context::Background());
      ioc_.stop();
      if (thread_.joinable()) thread_.join();
    });
  }

  // Used by the sessions, on the I/O thread.
  const logging::Logger& Log() const { return log_; }
  const std::string& Origin() const { return origin_; }
  const PageOptions& Opts() const { return opts_; }
  net::io_context& IO() { return ioc_; }
  void Opened(std::shared_ptr<Page> p) { pages_.insert(std::move(p)); }
  void Closed(const std::shared_ptr<Page>& p) { pages_.erase(p); }

  bool SecretMatches(std::string_view s) const { return ConstantTimeEqual(s, secret_); }
  bool SessionMatches(std::optional<std::string_view> cookie) const {
    return cookie && ConstantTimeEqual(*cookie, session_);
  }
  // True once for each ticket handed out.
  bool RedeemTicket(std::string_view t) {
    // TicketURL adds tickets from other threads. Finding and erasing happen under one hold of the
    // lock, so a ticket is accepted once.
    std::lock_guard<std::mutex> g(ticketMu_);
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
      if (ConstantTimeEqual(*it, t)) {
        tickets_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::string SetCookie() const {
    return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, session_);
  }

  // Runs an operation on a worker; `done` gets the result on the I/O thread. False when shutting down.
  bool Run(std::string op, Json args, std::function<void(base::Result<Json>)> done) {
    return workers_.Go([this, op = std::move(op), args = std::move(args), done = std::move(done)]() mutable {
      // The result returns through ioc_ because done changes the page's state, which has no lock.
      // If Go refuses the task, the caller has to answer the page itself.
      auto r = call_(op, args);
      net::post(ioc_, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    });
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket sock) {
      if (ec) return;  // closed
      std::make_shared<Request>(*this, std::move(sock))->Read();
      Accept();
    });
  }

  const PageOptions opts_;
  logging::Logger log_;
  CallFunc call_;
  base::TaskGroup workers_;
  // Declared before acceptor_ and pages_: the acceptor is built from it, and their sockets must be
  // destroyed before it is.
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::once_flag stopped_;
  uint16_t port_ = 0;
  std::string origin_;
  std::string secret_;   // in the printed URL
  std::string session_;  // in the cookie
  std::set<std::shared_ptr<Page>> pages_;
  std::mutex ticketMu_;
  std::set<std::string> tickets_;
};

// HTTP requests.

void Request::Read() {
  // A parser takes one message, so each request gets a new one. buf_ is kept, as it may already
  // hold the start of the next request.
  parser_.emplace();
  parser_->body_limit(4096);
  parser_->header_limit(16 * 1024);
  stream_.expires_after(kRequestLimit);
  http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](const error_code& ec, size_t) {
    if (ec) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    // The limit is meant for reading; left set, its remainder would also run against the response.
    self->stream_.expires_never();
    self->Handle();
  });
}

void Request::Refuse(std::string_view reason) {
  const auto& req = parser_->get();
  // The path alone: the query may hold the secret or a ticket.
  srv_.Log().Warn("page request refused", {{"reason", reason}, {"path", std::string(PathOf(req.target()))}});
  http::response<http::string_body> res{http::status::forbidden, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "forbidden\n";
  Write(std::move(res));
}

void Request::Handle() {
  auto& req = parser_->get();
  std::string_view target = req.target();
  std::string_view path = PathOf(target);
  // target, path and cookie are views into the parser's request, so they must not be read after
  // parser_->release() below.
  auto cookie = CookieValue(req[http::field::cookie], kCookie);

  if (websocket::is_upgrade(req)) {
    if (path != "/bridge") return Refuse("unknown websocket path");
    auto t = QueryValue(target, "t");
    if (!srv_.SessionMatches(cookie) && !(t && srv_.SecretMatches(*t))) return Refuse("bridge without the secret");
    // Needed even with a valid cookie or secret, because browsers let a page of another site open
    // a WebSocket to this address. A missing Origin reads as empty and is refused too.
    if (req[http::field::origin] != srv_.Origin()) return Refuse("bridge from a foreign origin");
    auto page = std::make_shared<Page>(srv_, stream_.release_socket());
    page->Start(parser_->release());
    return;
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) return Refuse("method not allowed");

  // The first load exchanges the secret or a ticket for the cookie.
  auto t = QueryValue(target, "t");
  auto ticket = QueryValue(target, "ticket");
  if (t || ticket) {
    // With both members present only t is checked, and the ticket is not spent.
    bool ok = t ? srv_.SecretMatches(*t) : srv_.RedeemTicket(*ticket);
    if (!ok) return Refuse(t ? "wrong secret" : "unknown or used ticket");
    http::response<http::string_body> res{http::status::found, req.version()};
    // The redirect takes the secret or ticket out of the address bar; no-store keeps the reply
    // that sets the cookie out of caches.
    res.set(http::field::location, "/");
    res.set(http::field::set_cookie, srv_.SetCookie());
    res.set(http::field::cache_control, "no-store");
    return Write(std::move(res));
  }
  if (!srv_.SessionMatches(cookie)) return Refuse("no session cookie");

  const assets::Asset* a = assets::Find(path);
  http::response<http::string_body> res{a ? http::status::ok : http::status::not_found, req.version()};
  res.set(http::field::cache_control, "no-cache");
  if (a) {
    res.set(http::field::content_type, a->MimeType);
    res.body() = std::string(a->Data);
  } else {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "not found\n";
  }
  Write(std::move(res));
}

void Request::Write(http::response<http::string_body> res) {
  const auto& req = parser_->get();
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // the length stays announced
  // async_write only refers to the response, so the handler holds sp until the write has ended.
  auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
  http::async_write(stream_, *sp, [self = shared_from_this(), sp](const error_code& ec, size_t) {
    if (!ec && sp->keep_alive()) return self->Read();
    error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  });
}

// The bridge.

void Page::Start(http::request<http::string_body> req) {
  ws_.read_message_max(kMaxFrame);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto sp = std::make_shared<http::request<http::string_body>>(std::move(req));
  ws_.async_accept(*sp, [self = shared_from_this(), sp](const error_code& ec) {
    if (ec) return;
    // Added only after the handshake: an earlier broadcast would write to a stream that is not
    // open yet.
    self->srv_.Opened(self);
    self->Read();
  });
}

void Page::Read() {
  ws_.async_read(buf_, [self = shared_from_this()](const error_code& ec, size_t) {
    if (ec) {
      self->closed_ = true;
      self->out_.clear();
      self->srv_.Closed(self);
      return;
    }
    if (!self->ws_.got_text()) {
      // Without this the next read would append its frame to the old one.
      self->buf_.consume(self->buf_.size());
      self->Reply(nullptr, base::Fail("malformed frame: binary frames are not accepted"));
      return self->Read();
    }
    std::string text = beast::buffers_to_string(self->buf_.data());
    self->buf_.consume(self->buf_.size());
    // OnFrame queues the operation without waiting, so replies may come in another order than the
    // requests; the id pairs them.
    self->OnFrame(std::move(text));
    self->Read();
  });
}

void Page::OnFrame(std::string text) {
  auto req = DecodeRequest(text);
  if (!req) return Reply(req.error().ID, base::Fail(req.error().Err));
  Json id = std::move(req->ID);
  // With the default limit of 64, a 65th operation is refused and the connection stays open.
  if (pending_ >= srv_.Opts().MaxPendingPerPage) return Reply(id, base::Fail("too many operations in progress"));
  ++pending_;
  auto self = shared_from_this();
  bool queued = srv_.Run(std::move(req->Op), std::move(req->Args), [self, id](base::Result<Json> r) {
    self->Finished();
    self->Reply(id, std::move(r));
  });
  // The callback does not run in this case, so the count is undone here.
  if (!queued) {
    --pending_;
    Reply(id, base::Fail("the agent is shutting down"));
  }
}

void Page::Reply(const Json& id, base::Result<Json> r) {
  Send(std::make_shared<const std::string>(EncodeReply(id, r)));
}

void Page::Send(std::shared_ptr<const std::string> frame) {
  if (closed_) return;
  if (out_.size() >= kMaxQueuedFrames) {
    srv_.Log().Warn("page too slow, closing its connection", {{"queued", out_.size()}});
    return Close();
  }
  out_.push_back(std::move(frame));
  Pump();
}

void Page::Pump() {
  // Beast allows one write at a time on a stream; writing_ keeps to that, and each finished write
  // calls Pump for the next frame.
  if (writing_ || closed_ || out_.empty()) return;
  writing_ = true;
  ws_.text(true);
  // The frame is held by the handler: Close may empty the queue while the write is under way.
  auto frame = out_.front();
  ws_.async_write(net::buffer(*frame), [self = shared_from_this(), frame](const error_code& ec, size_t) {
    self->writing_ = false;
    // After Close the queue is empty, and pop_front on it would be undefined.
    if (ec || self->closed_) return;  // the read side sees the end
    self->out_.pop_front();
    self->Pump();
  });
}

// Drops the TCP connection without a WebSocket closing handshake, which a page that no longer
// reads would hold up. The pending read, or the next one when called from a read handler, then
// fails and takes the page out of the server's set.
void Page::Close() {
  if (closed_) return;
  closed_ = true;
  out_.clear();
  error_code ignored;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are collected instead of stopping at the first: "ab" and "ad" leave 0x62 ^ 0x64 =
  // 0x06, so the result is false.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

base::Result<std::unique_ptr<PageServer>> ListenPage(PageOptions opts, CallFunc call) {
  // local_endpoint() and the thread's start report failure by throwing. If Listen fails, s is
  // destroyed and its Stop finds no thread to join.
  try {
    auto s = std::make_unique<Server>(std::move(opts), std::move(call));
    if (auto r = s->Listen(); !r) return base::Fail(r.error());
    return std::unique_ptr<PageServer>(std::move(s));
  } catch (const std::exception& e) {
    return base::Failf("page server: {}", e.what());
  }
}

}  // namespace qm::ui
