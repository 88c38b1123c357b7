// The HTTP layer shared by the queue client, the PDF downloader and the updater: requests bound to a
// Context (canceling aborts the transfer at once), a limit for the whole exchange, redirects followed,
// bodies collected or streamed to a sink with progress, proxies taken from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response;

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
  // Limit for the whole exchange, connection to last byte; zero means none (the Context may still end it).
  std::chrono::milliseconds Timeout{0};
  // Redirects followed before giving up; zero follows none.
  int MaxRedirects = 10;
  // Called with the final response's status and headers just before the first byte of its body is handed
  // on (not at all for an empty body); an error aborts the transfer and becomes the request's error. Lets a
  // caller refuse a status before anything of the body is read or stored.
  std::function<base::Result<void>(const Response&)> OnResponse;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found": code and reason phrase as the server sent them
  Headers Header;
  std::string Body;  // empty when the body went to a sink
};

// Receives the body as it arrives; an error aborts the transfer and becomes the request's error.
using Sink = std::function<base::Result<void>(std::string_view chunk)>;
// Bytes received so far and the announced total (-1 when unknown).
using Progress = std::function<void(int64_t received, int64_t total)>;

class Client {
 public:
  virtual ~Client() = default;
  // Transport failures are errors worded as `Delete "http://host/x": <cause>`; a Context that ends makes the
  // cause its error ("context canceled"), reachable with Error::Is. Any HTTP status is a response.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
  virtual base::Result<Response> Stream(const base::Context& ctx, const Request& req, const Sink& sink,
                                        const Progress& progress = {}) = 0;
};

// The platform client (libcurl here).
std::shared_ptr<Client> NewClient();

}  // namespace qm::httpc
