/*
 * Talks to a local server as a page would, with one-off blocking GETs and a WebSocket client that
 * has its own I/O thread. Opening a bridge connects and shakes hands on the caller's thread,
 * queues the first read and only then starts the thread. Outgoing frames are posted to that thread
 * and written one at a time. Incoming ones are parsed and appended to a list under a mutex, and
 * the waiting calls search that list from the start on every wake-up. Frames stay in the list, so
 * a reply or event that came before the wait began is still found.
 */
#include "ui/page_client.h"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace qm::uitest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using base::Json;

// A failed connect, write or read returns the default result, so Status 0 also covers a connection
// that broke before the full response arrived.
HttpResult Get(uint16_t port, const std::string& target, const Headers& headers, const std::string& host) {
  HttpResult out;
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  error_code ec;
  stream.expires_after(30s);
  stream.connect(tcp::endpoint(net::ip::make_address_v4(host), port), ec);
  if (ec) return out;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(stream, req, ec);
  if (ec) return out;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res, ec);
  if (ec) return out;
  out.Status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.Headers[name] = std::string(f.value());
  }
  out.Body = res.body();
  return out;
}

// "a=1; Path=/" gives "a=1". Without a semicolon find returns npos and the whole value is kept;
// without the header the result is empty.
std::string CookieFrom(const HttpResult& r) {
  auto it = r.Headers.find("set-cookie");
  if (it == r.Headers.end()) return "";
  return it->second.substr(0, it->second.find(';'));
}

// Once the thread runs, ws, buf, out and writing belong to it alone and need no lock; mu guards
// frames and closed, which callers read too.
struct Bridge::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  std::deque<std::pair<std::string, bool>> out;
  bool writing = false;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> frames;
  bool closed = false;

  // Keeps one read pending by starting the next from its own handler. Any read error, not just a
  // close by the server, sets closed and ends the chain.
  void Read() {
    ws.async_read(buf, [this](const error_code& ec, size_t) {
      std::lock_guard<std::mutex> g(mu);
      if (ec) {
        closed = true;
        cv.notify_all();
        return;
      }
      auto j = base::ParseJson(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      // The placeholder is a JSON string, not an object, so reply and event searches pass over it
      // while it still takes up a frame number.
      frames.push_back(j ? *j : Json("unparsable frame"));
      cv.notify_all();
      Read();
    });
  }

  // The stream allows one write at a time, so writing holds back the rest. The frame stays at the
  // front of the queue until its handler runs because the write refers to its memory; appending to
  // a deque doesn't move it.
  void Pump() {
    if (writing || out.empty()) return;
    writing = true;
    ws.binary(out.front().second);
    ws.async_write(net::buffer(out.front().first), [this](const error_code& ec, size_t) {
      writing = false;
      if (ec) return;
      out.pop_front();
      Pump();
    });
  }
};

base::Result<std::unique_ptr<Bridge>> Bridge::Open(uint16_t port, const std::string& target, const Headers& headers) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  impl->ws.next_layer().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return base::Failf("connect: {}", ec.message());
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  impl->ws.handshake(res, fmt::format("127.0.0.1:{}", port), target, ec);
  if (ec) return base::Failf("handshake: status {}: {}", res.result_int(), ec.message());
  // The read must be pending before the thread starts, as run() returns as soon as it has no work.
  impl->Read();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() {
  // Closing the socket on the I/O thread makes the pending read fail, so run() finishes and join
  // returns. The join must come before impl_ is freed, since the handlers use it.
  net::post(impl_->ioc, [this] {
    error_code ignored;
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    impl_->ws.next_layer().close(ignored);
  });
  impl_->thread.join();
}

void Bridge::SendRaw(std::string frame, bool binary) {
  net::post(impl_->ioc, [this, frame = std::move(frame), binary]() mutable {
    impl_->out.emplace_back(std::move(frame), binary);
    impl_->Pump();
  });
}

int64_t Bridge::Send(const std::string& op, const Json& args) {
  int64_t id = nextID_++;
  SendRaw(base::Dump(Json{{"id", id}, {"op", op}, {"args", args}}));
  return id;
}

// Frames are searched before closed is looked at, so one that arrived just before the connection
// ended is still returned. pred runs with mu held and must not call Frames() or Closed().
std::optional<Json> Bridge::WaitFrame(const std::function<bool(size_t, const Json&)>& pred,
                                      std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  std::optional<Json> found;
  impl_->cv.wait_for(lk, within, [&] {
    for (size_t i = 0; i < impl_->frames.size(); ++i) {
      if (pred(i, impl_->frames[i])) {
        found = impl_->frames[i];
        return true;
      }
    }
    return impl_->closed;
  });
  return found;
}

std::optional<Json> Bridge::Reply(const Json& id, std::chrono::milliseconds within) {
  return WaitFrame(
      [&](size_t, const Json& f) { return f.is_object() && f.contains("ok") && f.value("id", Json()) == id; }, within);
}

// The index counts events and unparsable frames too, so Frames().size() taken before a send is a
// fitting start.
std::optional<Json> Bridge::ReplyAfter(size_t index, std::chrono::milliseconds within) {
  return WaitFrame([&](size_t i, const Json& f) { return i >= index && f.is_object() && f.contains("ok"); }, within);
}

Json Bridge::Call(const std::string& op, const Json& args, std::chrono::milliseconds within) {
  auto r = Reply(Send(op, args), within);
  return r ? *r : Json{{"ok", false}, {"error", "test: no reply to " + op}};
}

std::optional<Json> Bridge::WaitEvent(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds within) {
  return WaitFrame([&](size_t, const Json& f) { return f.is_object() && f.contains("event") && pred(f); }, within);
}

std::vector<Json> Bridge::Frames() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->frames;
}

bool Bridge::Closed() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->closed;
}

}  // namespace qm::uitest
