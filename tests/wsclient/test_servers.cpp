/*
 * Runs a WebSocket server and a CONNECT proxy on loopback, each with one io_context and one
 * thread, and adds helpers for self-signed certificates and temporary environment variables.
 * Accepted connections are handled by chains of asynchronous calls on the io thread, which store
 * what they see under a mutex. The test thread reads those results or waits for them on a
 * condition variable, and its sends, closes and drops are posted to the io thread, so the sockets
 * are worked on there alone. Shutdown follows the same path: the closing is posted, the loop runs
 * out of work, and the destructor joins the thread.
 */
#include "wsclient/test_servers.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace qm::testsupport {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// The caller must already hold lk. It is held again on return, so the caller can take what pred
// found before another thread changes it.
template <typename Pred>
bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, milliseconds limit, Pred pred) {
  return cv.wait_for(lk, limit, pred);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Certificates

TlsIdentity MakeCertificate(const std::vector<std::string>& altNames) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) throw std::runtime_error("openssl: cannot make key or certificate");
  // The field counts from 0, so 2 means X.509 version 3, the version that allows extensions such
  // as the subjectAltName below.
  X509_set_version(x, 2);
  uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The mask keeps the serial number from being negative where long has 32 bits: 0xffffffff
  // becomes 0x7fffffff.
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial & 0x7fffffff);
  // Valid from a minute ago for one day from now, so a small clock difference does not make the
  // certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillmark test"), -1,
                             -1, 0);
  // Issuer and subject are the same and the certificate is signed with its own key, so a client
  // has to be given this very certificate to trust it.
  X509_set_issuer_name(x, name);
  std::string san;
  for (const auto& n : altNames) san += (san.empty() ? "" : ",") + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) throw std::runtime_error("openssl: bad subjectAltName " + san);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(x, key, EVP_sha256());

  auto toText = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the memory BIO, so the text is copied out before the BIO is freed.
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  TlsIdentity id;
  id.CertPem = toText([&](BIO* b) { PEM_write_bio_X509(b, x); });
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  id.KeyPem = toText([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return id;
}

// ---------------------------------------------------------------------------------------------------------
// WebSocket server

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  // Declared before the acceptor so that it is destroyed after it.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  // When false, connections are accepted and then left without any answer.
  bool handshake = true;
  std::thread thread;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WsSession>> sessions;
  std::vector<std::function<void()>> droppers;  // io thread: ends every live connection
  std::vector<std::shared_ptr<tcp::socket>> idle;
  int accepted = 0;
  std::atomic<bool> stopped{false};

  void Accept();
  // Called once the WebSocket handshake has succeeded, so connections that fail earlier do not
  // appear in sessions.
  void Added(std::shared_ptr<WsSession> s) {
    std::lock_guard<std::mutex> g(mu);
    sessions.push_back(std::move(s));
    cv.notify_all();
  }
};

namespace {

// Holds the half of a session that the test thread sees. The io thread fills these fields under
// mu_, and the waiting methods sleep on cv_.
class SessionBase : public WsSession {
 public:
  std::optional<Frame> Next(milliseconds limit) override {
    std::unique_lock<std::mutex> lk(mu_);
    // Waits for a frame only: a closed connection does not end the wait early, and frames that
    // came before the close can still be taken after it.
    if (!WaitFor(lk, cv_, limit, [&] { return !frames_.empty(); })) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  bool WaitClosed(milliseconds limit) override {
    std::unique_lock<std::mutex> lk(mu_);
    return WaitFor(lk, cv_, limit, [&] { return closed_; });
  }
  std::optional<uint16_t> CloseCode() override {
    std::lock_guard<std::mutex> g(mu_);
    // Stays empty when the connection ended without a close frame, for example when it was
    // dropped.
    return closeCode_;
  }
  bool CloseAnswered() override {
    std::lock_guard<std::mutex> g(mu_);
    return closeAnswered_;
  }
  bool WaitPongs(int n, milliseconds limit) override {
    std::unique_lock<std::mutex> lk(mu_);
    // n is the total since the session began, not the number of further pongs.
    return WaitFor(lk, cv_, limit, [&] { return pongs_ >= n; });
  }
  std::string Target() override {
    std::lock_guard<std::mutex> g(mu_);
    return target_;
  }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  bool closed_ = false;
  std::optional<uint16_t> closeCode_;
  bool closeAnswered_ = false;
  int pongs_ = 0;
  std::string target_;
};

template <typename WS>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<WS>> {
 public:
  template <typename... Args>
  Session(std::shared_ptr<WsServer::Impl> server, Args&&... args)
      : server_(std::move(server)), ws_(std::forward<Args>(args)...) {}

  void Start() {
    // Needs a shared_ptr that already owns the session, which is why this work is not done in the
    // constructor.
    auto self = this->shared_from_this();
    // A weak pointer, so the list does not keep ended sessions alive; those that are gone are
    // passed over.
    server_->droppers.push_back([weak = std::weak_ptr<Session>(self)] {
      if (auto s = weak.lock()) s->DropNow();
    });
    // Decided at compile time because the plain socket has no TLS handshake to call.
    if constexpr (std::is_same_v<WS, websocket::stream<ssl::stream<tcp::socket>>>) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](const error_code& ec) {
        if (ec) return self->Ended(ec);
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  void Send(std::string data, bool binary) override { Enqueue({Op::Data, std::move(data), binary, 0}); }
  void Ping(std::string payload) override { Enqueue({Op::Ping, std::move(payload), false, 0}); }
  void Close(uint16_t code) override { Enqueue({Op::Close, {}, false, code}); }
  void Drop() override {
    // Skips the out_ queue, so the connection is cut without a close frame even when earlier
    // messages are still waiting.
    net::post(server_->ioc, [self = this->shared_from_this()] { self->DropNow(); });
  }

  void DropNow() {
    error_code ignored;
    // Closing the TCP socket makes the pending read fail, and that failure leads to Ended.
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  enum class Op { Data, Ping, Close };
  struct Out {
    Op op;
    std::string data;
    bool binary;
    uint16_t code;
  };

  void ReadRequest() {
    auto self = this->shared_from_this();
    // The upgrade request is read here and not by async_accept, so that its target can be
    // recorded; async_accept is then handed the parsed request.
    http::async_read(ws_.next_layer(), buf_, req_, [self](const error_code& ec, size_t) {
      if (ec) return self->Ended(ec);
      {
        std::lock_guard<std::mutex> g(self->mu_);
        self->target_ = std::string(self->req_.target());
      }
      // 0 lifts the size limit on incoming messages. With automatic fragmenting off, each sent
      // message goes out as a single frame.
      self->ws_.read_message_max(0);
      self->ws_.auto_fragment(false);
      // The callback is stored inside ws_, which this session owns, so a shared_ptr in it would
      // keep the session alive for good. The raw pointer is valid for as long as the stream is.
      self->ws_.control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        std::lock_guard<std::mutex> g(raw->mu_);
        ++raw->pongs_;
        raw->cv_.notify_all();
      });
      self->ws_.async_accept(self->req_, [self](const error_code& ec2) {
        if (ec2) return self->Ended(ec2);
        self->server_->Added(self);
        self->Read();
      });
    });
  }

  void Read() {
    auto self = this->shared_from_this();
    // A read has to be pending at all times, because Beast handles pings, pongs and close frames
    // while it reads.
    ws_.async_read(buf_, [self](const error_code& ec, size_t) {
      if (ec) return self->Ended(ec);
      {
        std::lock_guard<std::mutex> g(self->mu_);
        self->frames_.push_back({beast::buffers_to_string(self->buf_.data()), self->ws_.got_binary()});
        self->cv_.notify_all();
      }
      // The message has been copied out by now. Left in the buffer, it would be joined to the
      // front of the next one.
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }

  void Ended(const error_code& ec) {
    std::lock_guard<std::mutex> g(mu_);
    // The peer's close code is known only when the read ended through a close handshake. Any other
    // error sets closed_ alone.
    if (ec == websocket::error::closed) closeCode_ = static_cast<uint16_t>(ws_.reason().code);
    closed_ = true;
    cv_.notify_all();
  }

  void Enqueue(Out o) {
    net::post(server_->ioc, [self = this->shared_from_this(), o = std::move(o)]() mutable {
      self->out_.push_back(std::move(o));
      self->Pump();
    });
  }

  // Starts the next queued operation unless one is running. The running flag keeps writes from
  // overlapping, which Beast does not allow, and keeps them in the order they were queued.
  void Pump() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    auto self = this->shared_from_this();
    auto done = [self](const error_code&) {
      // The entry is removed only now because the write was using its data. An error does not stop
      // the queue: later entries are still tried.
      self->out_.pop_front();
      self->writing_ = false;
      self->Pump();
    };
    // The reference stays valid while Enqueue adds entries, since push_back on a deque does not
    // move existing elements.
    Out& o = out_.front();
    switch (o.op) {
      case Op::Data:
        ws_.binary(o.binary);
        ws_.async_write(net::buffer(o.data), [done](const error_code& ec, size_t) { done(ec); });
        break;
      case Op::Ping:
        // ping_data is a fixed-size string for at most 125 bytes, and c_str() ends the payload at
        // its first zero byte.
        ws_.async_ping(websocket::ping_data(o.data.c_str()), done);
        break;
      case Op::Close:
        // Completes without error once the peer has sent its own close frame, which is what
        // CloseAnswered reports.
        ws_.async_close(websocket::close_reason(o.code), [self, done](const error_code& ec) {
          if (!ec) {
            std::lock_guard<std::mutex> g(self->mu_);
            self->closeAnswered_ = true;
          }
          done(ec);
        });
        break;
    }
  }

  std::shared_ptr<WsServer::Impl> server_;  // first: keeps the io_context alive while the stream lives
  WS ws_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  std::deque<Out> out_;
  bool writing_ = false;
};

}  // namespace

void WsServer::Impl::Accept() {
  acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket sock) {
    // Closing the acceptor in Stop ends up here. Returning without another Accept ends the chain.
    if (ec) return;
    {
      std::lock_guard<std::mutex> g(self->mu);
      ++self->accepted;
      self->cv.notify_all();
    }
    if (!self->handshake) {
      // Keeping the socket holds the connection open; if it were destroyed here, the client would
      // see the connection end instead of silence.
      self->idle.push_back(std::make_shared<tcp::socket>(std::move(sock)));
    } else if (self->tls) {
      auto s = std::make_shared<Session<websocket::stream<ssl::stream<tcp::socket>>>>(self, std::move(sock), *self->tls);
      s->Start();
    } else {
      auto s = std::make_shared<Session<websocket::stream<tcp::socket>>>(self, std::move(sock));
      s->Start();
    }
    self->Accept();
  });
}

WsServer::WsServer() : WsServer(Options{}) {}

WsServer::WsServer(Options o) : impl_(std::make_shared<Impl>()) {
  impl_->handshake = o.Handshake;
  if (o.Tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(o.Tls->CertPem));
    impl_->tls->use_private_key(net::buffer(o.Tls->KeyPem), ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), o.Port);
  impl_->acceptor.open(ep.protocol());
  // Lets a test start a server on a fixed port again while connections of an earlier one still
  // linger in the system.
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // With port 0 the system chooses one, so the real number is read back after the bind.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts, since run() returns at once when there is no pending work.
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

WsServer::~WsServer() {
  Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard<std::mutex> g(impl_->mu);
  // Sessions hold the Impl and the Impl holds the sessions. Clearing the list breaks that cycle,
  // which would otherwise keep both in memory.
  impl_->sessions.clear();
}

uint16_t WsServer::Port() const { return impl_->port; }

std::string WsServer::URL(const std::string& path) const {
  return (impl_->tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(impl_->port) + path;
}

// n counts from 1, so 2 returns the element at index 1. Ended sessions stay in the list until the
// server is destroyed, so the numbers do not shift.
std::shared_ptr<WsSession> WsServer::WaitSession(int n, milliseconds limit) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (!WaitFor(lk, impl_->cv, limit, [&] { return static_cast<int>(impl_->sessions.size()) >= n; })) return nullptr;
  return impl_->sessions[n - 1];
}

int WsServer::Sessions() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

bool WsServer::WaitAccepted(int n, milliseconds limit) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // Counts TCP connections, including those that never finish a handshake.
  return WaitFor(lk, impl_->cv, limit, [&] { return impl_->accepted >= n; });
}

void WsServer::Stop() {
  // Only the first call does the work, so the destructor can call Stop after a test already has.
  // It returns without waiting for the closing to happen.
  if (impl_->stopped.exchange(true)) return;
  // Everything is closed on the io thread; the loop then runs out of work and its thread ends.
  net::post(impl_->ioc, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& drop : impl->droppers) drop();
    impl->droppers.clear();
    for (auto& s : impl->idle) s->close(ignored);
    impl->idle.clear();
  });
}

// ---------------------------------------------------------------------------------------------------------
// CONNECT proxy

struct ConnectProxy::Impl : std::enable_shared_from_this<ConnectProxy::Impl> {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  bool refuse = false;
  uint16_t port = 0;
  std::vector<std::weak_ptr<tcp::socket>> sockets;  // io thread only
  mutable std::mutex mu;
  std::vector<std::string> requests;

  void Accept() {
    acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket sock) {
      if (ec) return;
      auto client = std::make_shared<tcp::socket>(std::move(sock));
      self->sockets.push_back(client);
      self->Handle(client);
      self->Accept();
    });
  }

  void Handle(std::shared_ptr<tcp::socket> client) {
    // Shared with the completion handler, because the read goes on using the string after Handle
    // has returned.
    auto buf = std::make_shared<std::string>();
    net::async_read_until(
        *client, net::dynamic_buffer(*buf), "\r\n\r\n",
        [self = shared_from_this(), client, buf](const error_code& ec, size_t n) {
          if (ec) return;
          std::string head = buf->substr(0, n);
          buf->erase(0, n);
          {
            std::lock_guard<std::mutex> g(self->mu);
            // Recorded before the decision below, so refused requests are listed too.
            self->requests.push_back(head);
          }
          std::string target;
          if (head.starts_with("CONNECT ")) target = head.substr(8, head.find(' ', 8) - 8);
          // The last colon is the one before the port, as IPv6 addresses contain colons:
          // "[::1]:443" gives "[::1]", and the brackets are removed below.
          size_t colon = target.rfind(':');
          std::string host = colon == std::string::npos ? "" : target.substr(0, colon);
          if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
          // Only loopback targets are tunnelled: the tests never reach anything else.
          bool loopback = host == "127.0.0.1" || host == "::1";
          if (self->refuse || !loopback) {
            auto reply = std::make_shared<std::string>("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            net::async_write(*client, net::buffer(*reply), [client, reply](const error_code&, size_t) {
              error_code ignored;
              client->close(ignored);
            });
            return;
          }
          auto upstream = std::make_shared<tcp::socket>(self->ioc);
          self->sockets.push_back(upstream);
          // The host is one of two literal addresses here, so it parses without a name lookup.
          tcp::endpoint ep(net::ip::make_address(host), static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
          upstream->async_connect(ep, [self, client, upstream, buf](const error_code& ec2) {
            if (ec2) {
              error_code ignored;
              client->close(ignored);
              return;
            }
            auto reply = std::make_shared<std::string>("HTTP/1.1 200 Connection established\r\n\r\n");
            // The tunnel starts only after the reply is fully written, so no upstream bytes can
            // get in front of it.
            net::async_write(*client, net::buffer(*reply), [client, upstream, reply](const error_code& ec3, size_t) {
              if (ec3) return;
              Pipe(client, upstream);
              Pipe(upstream, client);
            });
          });
        });
  }

  // Copies one direction, and each step starts the next. The handlers own both sockets, which are
  // released once both directions have ended.
  static void Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    auto chunk = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(net::buffer(*chunk), [from, to, chunk](const error_code& ec, size_t n) {
      if (ec) {
        error_code ignored;
        // Passes on the end of one direction only, so the answer can still flow the other way.
        to->shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      // The next read waits for this write, which keeps the bytes in order and lets chunk be used
      // again.
      net::async_write(*to, net::buffer(*chunk, n), [from, to, chunk](const error_code& ec2, size_t) {
        if (ec2) {
          error_code ignored;
          from->close(ignored);
          return;
        }
        Pipe(from, to);
      });
    });
  }
};

ConnectProxy::ConnectProxy(bool refuse) : impl_(std::make_shared<Impl>()) {
  impl_->refuse = refuse;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  // The sockets belong to the io thread, so they are closed there. With nothing left pending,
  // run() returns and the join below can finish.
  net::post(impl_->ioc, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& w : impl->sockets) {
      if (auto s = w.lock()) s->close(ignored);
    }
  });
  impl_->thread.join();
}

uint16_t ConnectProxy::Port() const { return impl_->port; }

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests;
}

// ---------------------------------------------------------------------------------------------------------

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer. old_ stays empty if the variable was
  // not set, so the destructor can tell that apart from an empty value and remove the variable
  // again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace qm::testsupport
