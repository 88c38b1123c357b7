// A loopback port that refuses connections for as long as the object lives: bound, never listening. A port
// that was merely freed could be taken by another test running in parallel.
#pragma once

#include <cstdint>
#include <string>

#include "support/sockets.h"

namespace qm::testsupport {

class RefusingPort {
 public:
  // port 0: any free port. A given port (one a test server just left) is held until Release, so that
  // nobody else takes it before the test starts its next server there.
  explicit RefusingPort(uint16_t port = 0) {
    fd_ = sock::Open();
    int on = 1;
    // Connections of an earlier server on this port may linger in TIME_WAIT.
    if (port != 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd_ == sock::kNone || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    sock::AddrLen len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { Release(); }
  // Frees the port, for a server about to take it.
  void Release() {
    if (fd_ != sock::kNone) sock::Close(fd_);
    fd_ = sock::kNone;
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  bool Ok() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  sock::Fd fd_ = sock::kNone;
  uint16_t port_ = 0;
};

}  // namespace qm::testsupport
