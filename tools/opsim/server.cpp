/*
 * Connects the simulator's core to the network with Asio and Beast, all on the thread that calls
 * Run. Accepted WebSocket connections pass their frames to the core, and the core sends back
 * through the Links interface that ServerImpl implements. HTTP requests take the path
 * HttpConn::Read, ServerImpl::Handle, HttpConn::Reply and back to Read, with a long poll parked as
 * a Waiter in between. There are no locks, because handlers run one at a time inside the
 * io_context. Connections stay alive through the shared pointers that their pending callbacks
 * hold.
 */
#include "opsim/server.h"

#include <csignal>
#include <deque>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace qm::opsim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kHttpIdle = std::chrono::seconds(75);  // longer than the longest event poll

class ServerImpl;

// Uses the error_code overload, so a client that has already gone gives "unknown" instead of an
// exception.
std::string Peer(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? "unknown" : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// One WebSocket client. The first frame is judged and later ones go to the core only if it was
// accepted; the end is reported once, through Finish, when the read fails. Frames to the client
// wait in out_ and are written one at a time.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  // peer_ is declared before ws_ and is therefore initialised first, while sock still holds the
  // socket. Swapping the two members would read the address from a moved-from socket.
  WsConn(ServerImpl& srv, Channel ch, int id, tcp::socket sock)
      : srv_(srv), ch_(ch), id_(id), peer_(Peer(sock)), ws_(std::move(sock)) {}
  void Start();
  void Send(std::string frame) {
    if (closed_) return;
    out_.push_back(std::move(frame));
    Pump();
  }
  // Closes the TCP socket beneath the WebSocket layer, so no close frame is sent. The pending read
  // then fails and its callback does the clean-up later, which is why ServerImpl::Drop can loop
  // over conns_ without entries vanishing under it.
  void Drop() {
    error_code ignored;
    ws_.next_layer().close(ignored);
  }
  bool Authenticated() const { return authed_; }
  Channel Chan() const { return ch_; }

 private:
  void Read();
  void OnFrame(std::string frame, bool binary);
  void Pump();
  void Finish(const std::string& why);

  ServerImpl& srv_;
  Channel ch_;
  int id_;
  std::string peer_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  // The front element is the buffer of the write in progress and must stay in place until that
  // write completes. Appending to a deque does not move the elements already in it.
  std::deque<std::string> out_;
  bool writing_ = false;
  bool authed_ = false;
  bool judged_ = false;
  bool closeAfterWrites_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(ServerImpl& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {}
  void Read();
  void Reply(const Answer& a);

 private:
  ServerImpl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  // A Beast parser serves a single message, so Read makes a new one for each request. It has to
  // last until Reply, which takes the version, method and keep-alive choice from it.
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
};

class ServerImpl final : public Server, public Links {
 public:
  ServerImpl(const Options& o, std::function<void(const std::string&)> say)
      : core_(o, *this, std::move(say)),
        print_(ioc_),
        cash_(ioc_),
        http_(ioc_),
        signals_(ioc_, SIGINT, SIGTERM),
        ping_(ioc_),
        resend_(ioc_) {
    core_.OnEvent = [this] { WakePolls(); };
  }

  // Opens the three listeners in turn and stops at the first error, with each step skipped once ec
  // is set. The base URL can be given to the core only afterwards, since a port of 0 is not
  // resolved until the bind.
  base::Result<void> Bind() {
    const Options& o = core_.Opts();
    struct {
      tcp::acceptor* acc;
      uint16_t port;
      const char* name;
    } list[] = {{&print_, o.PrintPort, "print"}, {&cash_, o.CashPort, "cash"}, {&http_, o.HttpPort, "http"}};
    for (auto& l : list) {
      error_code ec;
      tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), l.port);
      l.acc->open(ep.protocol(), ec);
      // Lets a restarted simulator take the same fixed port while old connections are still in
      // TIME_WAIT.
      if (!ec) l.acc->set_option(net::socket_base::reuse_address(true), ec);
      if (!ec) l.acc->bind(ep, ec);
      if (!ec) l.acc->listen(net::socket_base::max_listen_connections, ec);
      if (ec) return base::Failf("listen {} 127.0.0.1:{}: {}", l.name, l.port, ec.message());
    }
    core_.SetHttpBase(fmt::format("http://127.0.0.1:{}", Bound().Http));
    return {};
  }

  Ports Bound() const override {
    return Ports{print_.local_endpoint().port(), cash_.local_endpoint().port(), http_.local_endpoint().port()};
  }

  // The accepts, timers and signal wait have to be started before ioc_.run(), which returns at
  // once when it has no work. A signal stops the loop, and pending operations are abandoned rather
  // than finished.
  void Run() override {
    AcceptWs(print_, Channel::Print);
    AcceptWs(cash_, Channel::Cash);
    AcceptHttp();
    Tick(ping_, core_.Opts().PingInterval, [this] { core_.PingAll(); });
    Tick(resend_, core_.Opts().ResendInterval, [this] { core_.ResendAll(); });
    signals_.async_wait([this](const error_code& ec, int) {
      if (ec) return;
      ioc_.stop();
    });
    ioc_.run();
  }

  // Links
  int Send(Channel c, const std::string& frame) override {
    int n = 0;
    for (auto& [id, conn] : conns_) {
      if (conn->Chan() == c && conn->Authenticated()) {
        conn->Send(frame);
        ++n;
      }
    }
    return n;
  }
  void Drop(Channel c) override {
    for (auto& [id, conn] : conns_) {
      if (conn->Chan() == c) conn->Drop();
    }
  }

  Core& core() { return core_; }
  void Opened(int id, std::shared_ptr<WsConn> conn) { conns_[id] = std::move(conn); }
  void Forget(int id) { conns_.erase(id); }

  void Handle(const std::shared_ptr<HttpConn>& conn, std::string_view method, std::string_view target,
              std::string_view body) {
    auto r = core_.Handle(method, target, body);
    if (auto* a = std::get_if<Answer>(&r)) return conn->Reply(*a);
    auto poll = std::get<Poll>(r);
    auto w = std::make_shared<Waiter>(ioc_);
    w->conn = conn;
    w->after = poll.After;
    w->timer.expires_after(poll.Wait);
    // The callback also runs when Finish cancels the timer; the done flag turns that second call
    // into a no-op, so a poll gets one reply. Holding w here keeps the waiter alive until then.
    w->timer.async_wait([this, w](const error_code&) { Finish(w); });
    waiters_.push_back(w);
  }

 private:
  struct Waiter {
    explicit Waiter(net::io_context& ioc) : timer(ioc) {}
    std::shared_ptr<HttpConn> conn;
    uint64_t after = 0;
    net::steady_timer timer;
    bool done = false;
  };

  void Finish(const std::shared_ptr<Waiter>& w) {
    if (w->done) return;
    w->done = true;
    w->timer.cancel();
    std::erase(waiters_, w);
    w->conn->Reply(core_.EventsAfter(w->after));
  }

  // Long polls are answered after the event's own work is done, never from inside the core.
  void WakePolls() {
    // One posted handler covers every event that comes before it runs: after events 5, 6 and 7 in
    // a row, a poll with after=4 is answered once, with LastEvent at 7.
    if (wakePending_ || waiters_.empty()) return;
    wakePending_ = true;
    net::post(ioc_, [this] {
      wakePending_ = false;
      // Works on a copy because Finish erases from waiters_.
      auto ready = waiters_;
      for (auto& w : ready) {
        if (core_.LastEvent() > w->after) Finish(w);
      }
    });
  }

  // Runs fn at intervals by arming a one-shot timer again after each run, so runs never overlap.
  // An interval of 0 starts nothing, which is how pings or resends are switched off.
  template <typename Fn>
  void Tick(net::steady_timer& t, std::chrono::milliseconds every, Fn fn) {
    if (every.count() <= 0) return;
    t.expires_after(every);
    t.async_wait([this, &t, every, fn](const error_code& ec) {
      if (ec) return;
      fn();
      Tick(t, every, fn);
    });
  }

  void AcceptWs(tcp::acceptor& acc, Channel c) {
    acc.async_accept([this, &acc, c](const error_code& ec, tcp::socket sock) {
      if (ec) return;
      error_code ignored;
      // Sends small frames at once instead of letting TCP hold them back to join with later ones.
      sock.set_option(tcp::no_delay(true), ignored);
      // Both channels draw from the same counter, because conns_ is keyed by the id alone.
      std::make_shared<WsConn>(*this, c, ++nextID_, std::move(sock))->Start();
      AcceptWs(acc, c);
    });
  }

  void AcceptHttp() {
    http_.async_accept([this](const error_code& ec, tcp::socket sock) {
      if (ec) return;
      std::make_shared<HttpConn>(*this, std::move(sock))->Read();
      AcceptHttp();
    });
  }

  // Declared first, so it is destroyed last: the acceptors, timers and sockets in the members
  // below are bound to it.
  net::io_context ioc_;
  Core core_;
  tcp::acceptor print_, cash_, http_;
  net::signal_set signals_;
  net::steady_timer ping_, resend_;
  std::map<int, std::shared_ptr<WsConn>> conns_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  bool wakePending_ = false;
  int nextID_ = 0;
};

void WsConn::Start() {
  // Accepts messages of up to 16 MiB. With automatic fragmentation off, each outgoing message is
  // sent as a single WebSocket frame.
  ws_.read_message_max(16 << 20);
  ws_.auto_fragment(false);
  ws_.async_accept([self = shared_from_this()](const error_code& ec) {
    if (ec) return;  // not a WebSocket request: nothing to report
    // Entered in the map first, so the connection can already be reached through Links when the
    // core hears of it. A client that fails the handshake gets into neither.
    self->srv_.Opened(self->id_, self);
    self->srv_.core().Opened(self->ch_, self->id_, self->peer_);
    self->Read();
  });
}

void WsConn::Read() {
  ws_.async_read(buf_, [self = shared_from_this()](const error_code& ec, size_t) {
    if (ec) {
      std::string why = ec == websocket::error::closed
                            ? fmt::format("close frame {}", static_cast<int>(self->ws_.reason().code))
                            : ec.message();
      return self->Finish(why);
    }
    std::string frame = beast::buffers_to_string(self->buf_.data());
    // async_read appends to the buffer, so without this the next message would arrive with the old
    // one in front of it.
    self->buf_.consume(self->buf_.size());
    self->OnFrame(std::move(frame), self->ws_.got_binary());
    self->Read();
  });
}

void WsConn::OnFrame(std::string frame, bool binary) {
  Core& core = srv_.core();
  if (!judged_) {
    judged_ = true;
    if (core.Authenticate(ch_, id_, frame, binary)) {
      // Set before the backlog is queued and after Authenticate has returned; until then
      // ServerImpl::Send passes this connection over.
      authed_ = true;
      for (auto& f : core.Backlog(ch_)) Send(std::move(f));
    } else {
      Send(std::string(Core::InvalidToken()));
      // The close has to wait for the refusal text to go out. When that write completes, Pump
      // finds out_ empty and starts the closing handshake.
      closeAfterWrites_ = true;
    }
    return;
  }
  if (authed_) core.Received(ch_, id_, frame, binary);
}

// Starts the next write if none is running, since Beast allows only one at a time on a stream. It
// is called after each Send and again from each completed write, until out_ is empty.
void WsConn::Pump() {
  if (writing_ || closing_ || closed_) return;
  if (out_.empty()) {
    if (closeAfterWrites_) {
      closing_ = true;
      ws_.async_close(websocket::close_code::policy_error, [self = shared_from_this()](const error_code&) {});
    }
    return;
  }
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](const error_code& ec, size_t) {
    self->writing_ = false;
    if (ec) return;  // the read side reports the end
    self->out_.pop_front();
    self->Pump();
  });
}

void WsConn::Finish(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  out_.clear();
  srv_.Forget(id_);
  srv_.core().Closed(ch_, id_, why);
}

void HttpConn::Read() {
  parser_.emplace();
  // Bodies are limited to 1 MiB; a larger one ends the connection like any other read error,
  // without a reply.
  parser_->body_limit(1 << 20);
  stream_.expires_after(kHttpIdle);
  http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](const error_code& ec, size_t) {
    if (ec) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    // The idle limit applies to the wait for a request only. A long poll and its reply run without
    // a deadline.
    self->stream_.expires_never();
    auto& req = self->parser_->get();
    self->srv_.Handle(self, std::string(req.method_string()), std::string(req.target()), req.body());
  });
}

void HttpConn::Reply(const Answer& a) {
  const auto& req = parser_->get();
  res_.emplace(static_cast<http::status>(a.Status), req.version());
  res_->set(http::field::server, "qm-opsim");
  if (!a.ContentType.empty()) res_->set(http::field::content_type, a.ContentType);
  // The answer is copied into res_, a member, because the asynchronous write uses it after Reply
  // has returned.
  res_->body() = a.Body;
  res_->keep_alive(req.keep_alive());
  res_->prepare_payload();
  if (req.method() == http::verb::head) res_->body().clear();  // the length stays announced
  http::async_write(stream_, *res_, [self = shared_from_this()](const error_code& ec, size_t) {
    bool again = !ec && self->res_->keep_alive();
    if (!again) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    self->Read();
  });
}

}  // namespace

// Bind reports socket errors as a result, while setting up the signal handling or asking for a
// local endpoint can throw; the catch turns both kinds into the same Result. On failure the
// unique_ptr closes the ports already opened.
base::Result<std::unique_ptr<Server>> Listen(const Options& o, std::function<void(const std::string&)> say) {
  try {
    auto s = std::make_unique<ServerImpl>(o, std::move(say));
    if (auto r = s->Bind(); !r) return base::Fail(r.error());
    return std::unique_ptr<Server>(std::move(s));
  } catch (const std::exception& e) {
    return base::Failf("listen: {}", e.what());
  }
}

}  // namespace qm::opsim
