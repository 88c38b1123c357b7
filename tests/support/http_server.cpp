/*
 * Runs an HTTP server on a loopback port with one acceptor thread and one worker thread per
 * connection. Each worker reads a request, asks the handler for a reply, records the request and
 * then sends or drops the reply. The recorded requests and the worker list are shared under mu_,
 * and cv_ wakes both tests waiting for requests and workers sitting out a delay. Shutdown sets the
 * stop flag, wakes and joins the acceptor, and only then joins the workers.
 */
#include "support/http_server.h"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "support/sockets.h"

namespace qm::testsupport {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char may hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void WriteAll(sock::Fd fd, std::string_view data) {
  while (!data.empty()) {
    // Send may take only part of the data, so the loop goes on with the rest; an error ends it
    // quietly.
    auto n = sock::Send(fd, data);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : Headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

HttpServer::HttpServer(std::vector<HttpReply> replies)
    : HttpServer([replies = std::move(replies), next = std::make_shared<std::atomic<size_t>>(0)](const HttpRequest&) {
        // Workers may call this at the same time, and fetch_add gives each request its own index.
        // With two replies, requests 0, 1, 2 and 3 get replies 0, 1, 1 and 1; an empty list gives
        // a default 200. The counter sits behind a shared_ptr because std::function needs a
        // copyable callable and an atomic is not copyable.
        size_t i = next->fetch_add(1);
        return replies.empty() ? HttpReply{} : replies[std::min(i, replies.size() - 1)];
      }) {}

HttpServer::HttpServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = sock::Open();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listenFd_ == sock::kNone || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    std::abort();  // a test fixture that cannot listen on loopback cannot run
  }
  // Port 0 let the system choose, so the real port has to be read back from the bound socket.
  sock::AddrLen len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

HttpServer::~HttpServer() {
  {
    // Although stopping_ is atomic, it is set under mu_: a worker between checking it and falling
    // asleep would otherwise miss the notification and sit out its whole delay.
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  sock::WakeAccept(listenFd_);
  acceptor_.join();
  sock::CloseListener(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(mu_);
    // With the acceptor joined nobody adds workers any more. They are joined without mu_ because
    // they still need it to record their requests.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string HttpServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

bool HttpServer::WaitRequests(size_t n, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, within, [&] { return requests_.size() >= n; });
}

void HttpServer::Accept() {
  for (;;) {
    sock::Fd fd = sock::Accept(listenFd_);
    if (fd == sock::kNone) {
      // A failed accept ends the thread only once stopping_ is set, so the destructor sets the
      // flag before waking it.
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> g(mu_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpServer::Serve(sock::Fd fd) {
  std::string buf;
  char chunk[8192];
  size_t headerEnd;
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    auto n = sock::Recv(fd, chunk, sizeof chunk);
    if (n <= 0) {
      sock::Close(fd);
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  HttpRequest req;
  std::string_view head(buf.data(), headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // index 4.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.Method = std::string(first.substr(0, sp1));
  req.Target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The last header line has no line break inside head, which stops just before the blank line.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    pos = end + 2;
  }
  size_t want = static_cast<size_t>(std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10));
  // The chunk that completed the headers may already hold the start of the body.
  req.Body = buf.substr(headerEnd + 4);
  while (req.Body.size() < want) {
    auto n = sock::Recv(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    req.Body.append(chunk, static_cast<size_t>(n));
  }

  // Called without mu_, so a handler can run on several workers at once and must guard its own
  // state.
  HttpReply reply = handler_(req);
  {
    std::lock_guard<std::mutex> g(mu_);
    // Recorded before anything is sent, so a client holding its reply finds its request in
    // Requests().
    requests_.push_back(req);
  }
  cv_.notify_all();
  if (reply.Delay.count() > 0) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, reply.Delay, [&] { return stopping_.load(); });
  }
  if (!reply.Drop) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.Status, reply.Reason.empty() ? Reason(reply.Status) : reply.Reason);
    bool hasLength = false;
    for (const auto& [k, v] : reply.Headers) {
      out += k + ": " + v + "\r\n";
      // A length given by the reply is kept as it is, even when it differs from the body's size.
      if (Lower(k) == "content-length") hasLength = true;
    }
    if (!hasLength) out += fmt::format("Content-Length: {}\r\n", reply.Body.size());
    out += "Connection: close\r\n\r\n";
    out += reply.Body;
    WriteAll(fd, out);
  }
  sock::ShutdownBoth(fd);
  sock::Close(fd);
}

}  // namespace qm::testsupport
