// WebSocket URLs and the proxy that the environment names for them. Pure text handling, no sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::wsclient {

struct Endpoint {
  bool TLS = false;        // wss
  std::string Host;        // without brackets for IPv6 literals
  uint16_t Port = 0;       // explicit or the scheme's default (80, 443)
  std::string Target;      // path and query sent in the request line; "/" at least
  std::string HostHeader;  // Host header: host, with ":port" when not the default
};

// Parses a ws:// or wss:// URL. A fragment is dropped; user information, blanks and control characters
// are refused so that nothing in the URL can change the request it produces.
base::Result<Endpoint> ParseURL(std::string_view url);

struct Proxy {
  std::string Host;
  uint16_t Port = 0;
  std::string Authorization;  // "Basic ..." when the proxy URL carries user information, else empty
  std::string Display;        // scheme://host:port, never the credentials: safe for logs and errors
};

using Getenv = std::function<const char*(const char*)>;

// The HTTP proxy to tunnel through for the endpoint, as the usual variables name it: https_proxy for wss,
// http_proxy for ws, then all_proxy; each in lower case first, then upper case. no_proxy (or NO_PROXY)
// lists hosts reached directly: "*", host names (matching sub-domains too, with or without a leading
// "."), IP addresses, CIDR ranges, each optionally with ":port". nullopt means a direct connection.
// A proxy of another kind than http:// is an error.
base::Result<std::optional<Proxy>> ProxyFor(const Endpoint& ep, const Getenv& getenv);

}  // namespace qm::wsclient
