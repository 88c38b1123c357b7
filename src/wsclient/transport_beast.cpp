// The WebSocket transport on Boost.Beast. Everything runs on the client's io_context, which only the
// connection thread runs: it runs it while it dials, while it waits for a message, and while it waits for
// its own writes. Other threads post work to it and wait for the outcome.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "logging/logger.h"
#include "wsclient/endpoint.h"
#include "wsclient/transport.h"

namespace qm::wsclient::detail {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using base::Fail;
using base::Failf;

// A bound on one message, so that a runaway server cannot exhaust memory; far above any real message.
constexpr uint64_t kMaxMessage = 64ull << 20;
// How long a closing handshake may take before the socket is simply closed.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// A read buffer grown beyond this by a large message is given back afterwards.
constexpr size_t kKeepBuffer = 64 << 10;

// Runs handlers on the calling thread until done() holds. The loop's work guard keeps run_one blocking.
template <typename Pred>
void RunUntil(net::io_context& ioc, Pred done) {
  while (!done()) {
    if (ioc.run_one() == 0) ioc.restart();
  }
}

std::string ErrText(const error_code& ec) { return ec.message(); }

using PlainWS = websocket::stream<tcp::socket>;
using TlsWS = websocket::stream<ssl::stream<tcp::socket>>;

template <typename WS>
class BeastConn final : public Conn, public std::enable_shared_from_this<BeastConn<WS>> {
 public:
  template <typename... Args>
  BeastConn(net::io_context& ioc, std::thread::id owner, Args&&... args)
      : ioc_(ioc), owner_(owner), ws_(std::forward<Args>(args)...), grace_(ioc) {
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);  // one message, one frame
  }

  WS& ws() { return ws_; }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  base::Result<void> Read(std::string& frame) override {
    if (shut_) return Fail("use of closed connection");
    bool done = false;
    error_code ec;
    ++outstanding_;
    ws_.async_read(buf_, [&](const error_code& e, size_t) {
      --outstanding_;
      ec = e;
      done = true;
    });
    RunUntil(ioc_, [&] { return done; });
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason();
        return Failf("websocket: close {} {}", static_cast<int>(reason.code), reason.reason.c_str());
      }
      return Failf("read: {}", ErrText(ec));
    }
    auto data = buf_.cdata();
    frame.assign(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    if (buf_.capacity() > kKeepBuffer) buf_.shrink_to_fit();
    return {};
  }

  base::Result<void> Write(std::string_view text) override {
    auto item = std::make_shared<Item>();
    item->data.assign(text);
    {
      std::lock_guard<std::mutex> g(qmu_);
      if (closed_) return Fail("use of closed connection");
      queue_.push_back(item);
    }
    net::post(ioc_, [self = this->shared_from_this()] { self->Pump(); });
    if (std::this_thread::get_id() == owner_) {
      RunUntil(ioc_, [&] {
        std::lock_guard<std::mutex> g(qmu_);
        return item->done;
      });
    } else {
      std::unique_lock<std::mutex> lk(qmu_);
      qcv_.wait(lk, [&] { return item->done; });
    }
    if (!item->err.empty()) return Fail(item->err);
    return {};
  }

  void Close() override {
    net::post(ioc_, [self = this->shared_from_this()] { self->StartClose(); });
  }

  void Shutdown() override {
    if (shut_) return;
    shut_ = true;
    FailQueued();
    error_code ignored;
    socket().close(ignored);
    grace_.cancel();
    RunUntil(ioc_, [&] { return outstanding_ == 0; });
  }

 private:
  struct Item {
    std::string data;
    bool done = false;
    std::string err;
  };

  void Finish(const std::shared_ptr<Item>& item, std::string err) {
    {
      std::lock_guard<std::mutex> g(qmu_);
      item->done = true;
      item->err = std::move(err);
    }
    qcv_.notify_all();
  }

  void FailQueued() {
    std::deque<std::shared_ptr<Item>> failed;
    {
      std::lock_guard<std::mutex> g(qmu_);
      closed_ = true;
      failed.swap(queue_);
      for (auto& it : failed) {
        it->done = true;
        it->err = "use of closed connection";
      }
    }
    qcv_.notify_all();
  }

  // Starts the next queued write unless one is in flight: Beast allows one writer at a time.
  void Pump() {
    if (shut_ || writing_ || closing_) return;
    std::shared_ptr<Item> item;
    {
      std::lock_guard<std::mutex> g(qmu_);
      if (queue_.empty()) return;
      item = queue_.front();
      queue_.pop_front();
    }
    writing_ = true;
    ++outstanding_;
    ws_.text(true);
    ws_.async_write(net::buffer(item->data), [self = this->shared_from_this(), item](const error_code& ec, size_t) {
      --self->outstanding_;
      self->writing_ = false;
      self->Finish(item, ec ? fmt::format("write: {}", ErrText(ec)) : std::string());
      if (self->closing_) {
        self->BeginClose();
      } else {
        self->Pump();
      }
    });
  }

  void StartClose() {
    if (shut_ || closing_) return;
    closing_ = true;
    FailQueued();
    ++outstanding_;
    grace_.expires_after(kCloseGrace);
    grace_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      --self->outstanding_;
      if (!ec) self->Abort();
    });
    if (!writing_) BeginClose();
  }

  // The closing handshake; the pending read then ends with "closed".
  void BeginClose() {
    if (shut_ || closeStarted_) return;
    closeStarted_ = true;
    ++outstanding_;
    ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](const error_code& ec) {
      --self->outstanding_;
      self->grace_.cancel();
      if (ec) self->Abort();
    });
  }

  void Abort() {
    error_code ignored;
    socket().close(ignored);
  }

  net::io_context& ioc_;
  const std::thread::id owner_;
  WS ws_;
  beast::flat_buffer buf_;
  net::steady_timer grace_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::shared_ptr<Item>> queue_;
  bool closed_ = false;  // no more writes accepted

  // Touched only on the connection thread.
  bool writing_ = false;
  bool closing_ = false;
  bool closeStarted_ = false;
  bool shut_ = false;
  int outstanding_ = 0;
};

// A name lookup. getaddrinfo cannot be interrupted, and Asio's resolver waits for it even when cancelled
// (and joins its thread when the io_context goes), so the lookup runs on a thread of its own: a dial that
// times out or shuts down stops waiting, and the thread then finishes alone and drops its answer.
class Lookup {
 public:
  static std::shared_ptr<Lookup> Start(net::io_context& ioc, std::string host, std::string port) {
    auto l = std::make_shared<Lookup>();
    std::thread([l, ex = ioc.get_executor(), host = std::move(host), port = std::move(port)] {
      net::io_context own;
      tcp::resolver r(own);
      error_code ec;
      auto results = r.resolve(host, port, ec);
      std::lock_guard<std::mutex> g(l->mu_);
      if (l->abandoned_) return;
      // Handed over on the dialing thread, which is still waiting: it abandons under this lock first.
      net::post(ex, [l, ec, results = std::move(results)]() mutable {
        l->ec = ec;
        l->results = std::move(results);
        l->done_ = true;
      });
    }).detach();
    return l;
  }
  // Dialing thread.
  bool Done() const { return done_; }
  void Abandon() {
    std::lock_guard<std::mutex> g(mu_);
    abandoned_ = true;
  }

  error_code ec;
  tcp::resolver::results_type results;

 private:
  std::mutex mu_;
  bool abandoned_ = false;
  bool done_ = false;
};

struct DialState {
  explicit DialState(net::io_context& ioc) : timer(ioc) {}
  net::steady_timer timer;
  tcp::socket* sock = nullptr;
  bool finished = false;
  bool timedOut = false;
  bool interrupted = false;

  void Abort() {
    if (sock != nullptr) {
      error_code ignored;
      sock->close(ignored);
    }
  }
};

std::string HostPort(const std::string& host, uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

class LoopImpl final : public Loop {
 public:
  LoopImpl() : work_(net::make_work_guard(ioc_)) {}

  base::Result<std::shared_ptr<Conn>> Dial(const std::string& url, std::chrono::milliseconds limit) override {
    try {
      return DialOnce(url, limit);
    } catch (const std::exception& e) {
      return Failf("websocket: dial: {}", e.what());
    }
  }

  void Interrupt() override {
    interrupted_ = true;
    net::post(ioc_, [this] {
      if (current_) {
        current_->interrupted = true;
        current_->Abort();
      }
    });
  }

 private:
  base::Result<std::shared_ptr<Conn>> DialOnce(const std::string& url, std::chrono::milliseconds limit) {
    if (interrupted_) return Fail("websocket: client is shutting down");
    auto ep = ParseURL(url);
    if (!ep) return Fail(ep.error());
    auto proxy = ProxyFor(*ep, [](const char* name) { return std::getenv(name); });
    if (!proxy) return Fail(base::Error::Wrap("websocket: proxy from environment", proxy.error()));

    auto st = std::make_shared<DialState>(ioc_);
    current_ = st;
    st->timer.expires_after(limit);
    st->timer.async_wait([st](const error_code& ec) {
      if (ec || st->finished) return;
      st->timedOut = true;
      st->Abort();
    });
    struct Cleanup {
      LoopImpl* self;
      std::shared_ptr<DialState> st;
      ~Cleanup() {
        st->finished = true;
        st->sock = nullptr;
        st->timer.cancel();
        self->current_.reset();
      }
    } cleanup{this, st};

    // Every failure is worded by the stage it happened in; a time-out or shutdown explains itself instead.
    auto fail = [&](std::string stage, const error_code& ec) -> base::Result<std::shared_ptr<Conn>> {
      if (st->interrupted) return Fail("websocket: client is shutting down");
      if (st->timedOut) {
        return Failf("websocket: dial {}: handshake timed out after {} ({})", url,
                     logging::DurationText(limit), stage);
      }
      return Failf("websocket: dial {}: {}: {}", url, stage, ErrText(ec));
    };

    const std::string& dialHost = *proxy ? (*proxy)->Host : ep->Host;
    uint16_t dialPort = *proxy ? (*proxy)->Port : ep->Port;
    std::string dialAddr = HostPort(dialHost, dialPort);

    auto lookup = Lookup::Start(ioc_, dialHost, std::to_string(dialPort));
    RunUntil(ioc_, [&] { return lookup->Done() || st->timedOut || st->interrupted; });
    if (!lookup->Done()) {
      lookup->Abandon();
      return fail("lookup " + dialHost, {});
    }
    error_code ec = lookup->ec;
    tcp::resolver::results_type endpoints = std::move(lookup->results);
    if (ec) return fail("lookup " + dialHost, ec);
    bool done = false;

    tcp::socket sock(ioc_);
    st->sock = &sock;
    done = false;
    net::async_connect(sock, endpoints, [&](const error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    RunUntil(ioc_, [&] { return done; });
    if (ec) return fail("connect " + dialAddr, ec);
    sock.set_option(tcp::no_delay(true), ec);

    if (*proxy) {
      if (auto r = Tunnel(sock, **proxy, *ep); !r) {
        if (st->interrupted || st->timedOut) return fail("proxy " + (*proxy)->Display, {});
        return Fail(base::Error::Wrapf(r.error(), "websocket: dial {}: proxy {}", url, (*proxy)->Display));
      }
    }

    if (ep->TLS) {
      ssl::context* ctx = TlsContext();
      if (ctx == nullptr) return Failf("websocket: dial {}: no TLS context: {}", url, tlsInitError_);
      auto conn = std::make_shared<BeastConn<TlsWS>>(ioc_, std::this_thread::get_id(), std::move(sock), *ctx);
      st->sock = &conn->socket();
      SSL* h = conn->ws().next_layer().native_handle();
      bool ipHost = IsIPLiteral(ep->Host);
      // The peer's certificate must chain to a trusted root and name this very host.
      if (ipHost) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), ep->Host.c_str());
      } else {
        SSL_set_tlsext_host_name(h, ep->Host.c_str());
        SSL_set1_host(h, ep->Host.c_str());
      }
      conn->ws().next_layer().set_verify_mode(ssl::verify_peer);
      done = false;
      conn->ws().next_layer().async_handshake(ssl::stream_base::client, [&](const error_code& e) {
        ec = e;
        done = true;
      });
      RunUntil(ioc_, [&] { return done; });
      if (ec) {
        long verify = SSL_get_verify_result(h);
        if (verify != X509_V_OK && !st->timedOut && !st->interrupted) {
          return Failf("websocket: dial {}: tls handshake: certificate verify failed: {}", url,
                       X509_verify_cert_error_string(verify));
        }
        return fail("tls handshake", ec);
      }
      if (auto r = Upgrade(*conn, *ep, st, url, fail); !r) return Fail(r.error());
      return std::shared_ptr<Conn>(conn);
    }
    auto conn = std::make_shared<BeastConn<PlainWS>>(ioc_, std::this_thread::get_id(), std::move(sock));
    st->sock = &conn->socket();
    if (auto r = Upgrade(*conn, *ep, st, url, fail); !r) return Fail(r.error());
    return std::shared_ptr<Conn>(conn);
  }

  // The WebSocket opening handshake, with no headers beyond the protocol's own.
  template <typename WS, typename FailFn>
  base::Result<void> Upgrade(BeastConn<WS>& conn, const Endpoint& ep, const std::shared_ptr<DialState>& st,
                             const std::string& url, FailFn& fail) {
    bool done = false;
    error_code ec;
    websocket::response_type res;
    conn.ws().async_handshake(res, ep.HostHeader, ep.Target, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    RunUntil(ioc_, [&] { return done; });
    if (!ec) return {};
    if (ec == websocket::error::upgrade_declined && !st->timedOut && !st->interrupted) {
      return Failf("websocket: dial {}: bad handshake: {} {}", url, res.result_int(), std::string(res.reason()));
    }
    return Fail(fail("websocket handshake", ec).error());
  }

  // Opens an HTTP CONNECT tunnel to the endpoint through the proxy on sock.
  base::Result<void> Tunnel(tcp::socket& sock, const Proxy& proxy, const Endpoint& ep) {
    std::string target = HostPort(ep.Host, ep.Port);
    http::request<http::empty_body> req{http::verb::connect, target, 11};
    req.set(http::field::host, target);
    if (!proxy.Authorization.empty()) req.set(http::field::proxy_authorization, proxy.Authorization);
    bool done = false;
    error_code ec;
    http::async_write(sock, req, [&](const error_code& e, size_t) {
      ec = e;
      done = true;
    });
    RunUntil(ioc_, [&] { return done; });
    if (ec) return Failf("CONNECT {}: {}", target, ErrText(ec));

    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    done = false;
    http::async_read_header(sock, buf, parser, [&](const error_code& e, size_t) {
      ec = e;
      done = true;
    });
    RunUntil(ioc_, [&] { return done; });
    if (ec) return Failf("CONNECT {}: {}", target, ErrText(ec));
    const auto& res = parser.get();
    if (res.result_int() < 200 || res.result_int() > 299) {
      return Failf("CONNECT {}: {} {}", target, res.result_int(), std::string(res.reason()));
    }
    // The tunnel is silent until this side speaks; bytes read past the answer would be lost.
    if (buf.size() != 0) return Failf("CONNECT {}: proxy sent data before the tunnel was used", target);
    return {};
  }

  ssl::context* TlsContext() {
    if (tls_) return &*tls_;
    if (!tlsInitError_.empty()) return nullptr;
    ssl::context ctx(ssl::context::tls_client);
    error_code ec;
    ctx.set_default_verify_paths(ec);  // the system store (SSL_CERT_FILE / SSL_CERT_DIR honoured)
    if (ec) {
      tlsInitError_ = ec.message();
      return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    tls_.emplace(std::move(ctx));
    return &*tls_;
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::atomic<bool> interrupted_{false};
  std::shared_ptr<DialState> current_;  // connection thread only
  std::optional<ssl::context> tls_;
  std::string tlsInitError_;
};

}  // namespace

std::unique_ptr<Loop> NewLoop() { return std::make_unique<LoopImpl>(); }

}  // namespace qm::wsclient::detail
