// The few socket calls the loopback test servers need, on Linux and on Windows (Winsock under Wine).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <string_view>

namespace qm::testsupport::sock {

#ifdef _WIN32
using Fd = SOCKET;
inline const Fd kNone = INVALID_SOCKET;
inline Fd Open() {
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
}
inline Fd Accept(Fd listener) { return ::accept(listener, nullptr, nullptr); }
inline void Close(Fd fd) { ::closesocket(fd); }
inline void ShutdownBoth(Fd fd) { ::shutdown(fd, SD_BOTH); }
// Winsock ends a blocked accept only when the socket is closed.
inline void WakeAccept(Fd listener) { ::closesocket(listener); }
inline void CloseListener(Fd) {}
inline int Recv(Fd fd, char* buf, size_t n) { return ::recv(fd, buf, static_cast<int>(n), 0); }
inline int Send(Fd fd, std::string_view d) { return ::send(fd, d.data(), static_cast<int>(d.size()), 0); }
using AddrLen = int;
#else
using Fd = int;
inline constexpr Fd kNone = -1;
inline Fd Open() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline Fd Accept(Fd listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
inline void Close(Fd fd) { ::close(fd); }
inline void ShutdownBoth(Fd fd) { ::shutdown(fd, SHUT_RDWR); }
// Shutting a listening socket down wakes a blocked accept; it is closed once the acceptor has gone.
inline void WakeAccept(Fd listener) { ::shutdown(listener, SHUT_RDWR); }
inline void CloseListener(Fd listener) { ::close(listener); }
inline ssize_t Recv(Fd fd, char* buf, size_t n) { return ::recv(fd, buf, n, 0); }
inline ssize_t Send(Fd fd, std::string_view d) { return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); }
using AddrLen = socklen_t;
#endif

}  // namespace qm::testsupport::sock
