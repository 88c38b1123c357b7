// A page's side of the page server for tests: plain HTTP requests and a bridge WebSocket on 127.0.0.1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qm::uitest {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
};

// One GET to 127.0.0.1:port; Status 0 when the server could not be reached.
HttpResult Get(uint16_t port, const std::string& target, const Headers& headers = {},
               const std::string& host = "127.0.0.1");

// "qm_session=<value>" from a Set-Cookie header, ready for a Cookie header.
std::string CookieFrom(const HttpResult& r);

class Bridge {
 public:
  // Opens ws://127.0.0.1:<port><target> with the given request headers; the error says how it was refused.
  static base::Result<std::unique_ptr<Bridge>> Open(uint16_t port, const std::string& target, const Headers& headers);
  ~Bridge();

  // Sends a request and waits for its reply frame.
  base::Json Call(const std::string& op, const base::Json& args = base::Json::array(),
                  std::chrono::milliseconds within = 30s);
  // Sends a request; the reply is picked up with Reply.
  int64_t Send(const std::string& op, const base::Json& args = base::Json::array());
  std::optional<base::Json> Reply(const base::Json& id, std::chrono::milliseconds within = 30s);
  // The first reply frame received as frame number `index` or later.
  std::optional<base::Json> ReplyAfter(size_t index, std::chrono::milliseconds within = 30s);
  // Sends a raw frame.
  void SendRaw(std::string frame, bool binary = false);
  // The first event frame (from the start of the connection) that pred accepts.
  std::optional<base::Json> WaitEvent(const std::function<bool(const base::Json&)>& pred,
                                      std::chrono::milliseconds within = 30s);
  // The frames received so far, in order.
  std::vector<base::Json> Frames() const;
  // True once the server has closed the connection.
  bool Closed() const;

 private:
  struct Impl;
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::optional<base::Json> WaitFrame(const std::function<bool(size_t, const base::Json&)>& pred,
                                      std::chrono::milliseconds within);
  std::unique_ptr<Impl> impl_;
  int64_t nextID_ = 1;
};

}  // namespace qm::uitest
