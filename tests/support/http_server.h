// A scripted HTTP/1.1 server on 127.0.0.1 for tests: each request is answered by a handler (or by a list of
// replies in turn) and recorded. One request per connection; the reply closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/sockets.h"

namespace qm::testsupport {

struct HttpRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Header(std::string_view name) const;  // case-insensitive; empty when absent
};

struct HttpReply {
  int Status = 200;
  std::string Reason;  // standard phrase when empty
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool Drop = false;                   // close the connection without answering (a transport error)
  std::chrono::milliseconds Delay{0};  // wait before answering (ends early when the server stops)
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpServer(Handler h);
  // Replies in turn; the last one repeats.
  explicit HttpServer(std::vector<HttpReply> replies);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>"
  std::vector<HttpRequest> Requests() const;
  // Waits up to `within` until n requests have arrived.
  bool WaitRequests(size_t n, std::chrono::milliseconds within) const;

 private:
  void Accept();
  void Serve(sock::Fd fd);

  Handler handler_;
  sock::Fd listenFd_ = sock::kNone;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qm::testsupport
