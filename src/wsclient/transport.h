// The network side of the WebSocket client, kept apart so that Boost.Beast stays inside one source file.
// One Loop per client owns the io_context; only the connection thread runs it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::wsclient::detail {

// One open WebSocket connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Connection thread: the next whole message, text or binary. Control frames (ping, pong, close) are
  // answered inside, as RFC 6455 requires. The first error ends the connection's reading.
  virtual base::Result<void> Read(std::string& frame) = 0;
  // Any thread: writes one text frame; frames are written one at a time, each whole, in call order.
  // Returns when the frame was written or failed. On the connection thread it runs the loop meanwhile.
  virtual base::Result<void> Write(std::string_view text) = 0;
  // Any thread: starts a closing handshake on the connection thread and returns at once; Read then fails.
  virtual void Close() = 0;
  // Connection thread: drops the connection now and completes its outstanding operations; later writes fail.
  virtual void Shutdown() = 0;
};

class Loop {
 public:
  virtual ~Loop() = default;
  // Connection thread: opens a connection to url within limit, through the proxy the environment names.
  virtual base::Result<std::shared_ptr<Conn>> Dial(const std::string& url, std::chrono::milliseconds limit) = 0;
  // Any thread: makes the dial in progress, and every later one, fail at once. For shutting the client down.
  virtual void Interrupt() = 0;
};

std::unique_ptr<Loop> NewLoop();

}  // namespace qm::wsclient::detail
