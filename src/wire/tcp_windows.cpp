// TCP over Winsock. The connect waits on its socket event next to an event that the Context's end sets; the
// connected socket is read and written with overlapped operations (see overlapped_windows.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "wire/overlapped_windows.h"
#include "wire/wait.h"
#include "wire/wire.h"

namespace qm::wire {

std::string DialAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

using base::Clock;

const base::Error& ErrTimeout() {
  static const base::Error e("i/o timeout");
  return e;
}

// Each address gets an equal share of the time left, but no less than this, as a browser would do.
constexpr auto kMinAttempt = std::chrono::seconds(2);

bool StartWinsock() {
  static const bool ok = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

class SocketStream final : public win::OverlappedStream {
 public:
  explicit SocketStream(SOCKET s) : OverlappedStream(reinterpret_cast<HANDLE>(s)), s_(s) {}
  ~SocketStream() override { (void)Close(); }

 private:
  bool StartRead(char* buf, DWORD len, OVERLAPPED* ov) override {
    WSABUF b{len, buf};
    DWORD flags = 0;
    if (::WSARecv(s_, &b, 1, nullptr, &flags, ov, nullptr) == 0) return true;
    ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
    return false;
  }
  bool StartWrite(const char* buf, DWORD len, OVERLAPPED* ov) override {
    WSABUF b{len, const_cast<char*>(buf)};
    if (::WSASend(s_, &b, 1, nullptr, 0, ov, nullptr) == 0) return true;
    ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
    return false;
  }
  bool ZeroReadIsEOF() const override { return true; }
  DWORD CloseHandleNow() override {
    ::shutdown(s_, SD_BOTH);
    return ::closesocket(s_) == 0 ? 0 : static_cast<DWORD>(::WSAGetLastError());
  }
  std::string_view ReadOp() const override { return "read"; }
  std::string_view WriteOp() const override { return "write"; }

  SOCKET s_;
};

struct AddrList {
  ADDRINFOW* head = nullptr;
  ~AddrList() {
    if (head) ::FreeAddrInfoW(head);
  }
};

base::Result<void> resolve(const base::Context& ctx, const std::string& host, const std::string& port,
                           Clock::time_point deadline, AddrList* out) {
  std::wstring whost = base::win::Widen(host), wport = base::win::Widen(port);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (::GetAddrInfoW(whost.c_str(), wport.c_str(), &hints, &out->head) == 0) return {};

  struct Answer {
    int rc = 0;
    ADDRINFOW* res = nullptr;
  };
  auto answer = RunDetached<Answer>(
      ctx, deadline,
      [whost, wport] {
        ADDRINFOW h{};
        h.ai_family = AF_UNSPEC;
        h.ai_socktype = SOCK_STREAM;
        h.ai_flags = AI_NUMERICSERV;
        Answer a;
        a.rc = ::GetAddrInfoW(whost.c_str(), wport.c_str(), &h, &a.res);
        return a;
      },
      [](Answer& a) {
        if (a.res) ::FreeAddrInfoW(a.res);
      });
  if (!answer) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(ErrTimeout());
  }
  if (answer->rc != 0) {
    return base::Fail(
        base::Error(fmt::format("lookup {}: {}", host, base::win::ErrorText(static_cast<DWORD>(answer->rc)))));
  }
  out->head = answer->res;
  return {};
}

// One connect, waited for on the socket's event next to the event that the Context's end sets.
base::Result<SOCKET> connectOne(const ADDRINFOW* ai, HANDLE stop, Clock::time_point deadline, const base::Context& ctx) {
  SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(base::win::SysError("socket", static_cast<DWORD>(::WSAGetLastError())));
  auto fail = [s](base::Error e) {
    ::closesocket(s);
    return base::Fail(std::move(e));
  };
  base::win::Handle ev(::WSACreateEvent());
  if (!ev.Valid() || ::WSAEventSelect(s, ev.Get(), FD_CONNECT) != 0) {
    return fail(base::win::SysError("socket", static_cast<DWORD>(::WSAGetLastError())));
  }
  if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(base::win::SysError("connect", static_cast<DWORD>(err)));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    HANDLE waits[2] = {ev.Get(), stop};
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(std::clamp<long long>(left, 0, 1 << 30)));
    if (w == WAIT_OBJECT_0 + 1) return fail(ctx.Err().value_or(base::Canceled()));
    if (w != WAIT_OBJECT_0) return fail(ErrTimeout());
    WSANETWORKEVENTS ne{};
    if (::WSAEnumNetworkEvents(s, ev.Get(), &ne) != 0) {
      return fail(base::win::SysError("connect", static_cast<DWORD>(::WSAGetLastError())));
    }
    if ((ne.lNetworkEvents & FD_CONNECT) && ne.iErrorCode[FD_CONNECT_BIT] != 0) {
      return fail(base::win::SysError("connect", static_cast<DWORD>(ne.iErrorCode[FD_CONNECT_BIT])));
    }
  }
  // Back to a plain blocking socket; reads and writes are overlapped operations on it.
  ::WSAEventSelect(s, nullptr, 0);
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  // Commands are small frames answered one at a time: send each at once.
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

base::Result<std::shared_ptr<Stream>> dial(const base::Context& ctx, std::string_view host, int port,
                                           Clock::time_point deadline) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  if (port < 0 || port > 65535) return base::Failf("invalid port {}", port);
  if (!StartWinsock()) return base::Fail("winsock not available");

  AddrList addrs;
  auto r = resolve(ctx, std::string(host), std::to_string(port), deadline, &addrs);
  if (!r) return base::Fail(r.error());

  base::win::Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::Registration reg = ctx.OnDone([h = stop.Get()] { ::SetEvent(h); });
  if (ctx.Done()) ::SetEvent(stop.Get());

  int count = 0;
  for (const ADDRINFOW* ai = addrs.head; ai; ai = ai->ai_next) ++count;
  std::optional<base::Error> first;
  for (const ADDRINFOW* ai = addrs.head; ai; ai = ai->ai_next, --count) {
    auto now = Clock::now();
    if (now >= deadline) break;
    auto share = std::max<Clock::duration>((deadline - now) / count, kMinAttempt);
    auto s = connectOne(ai, stop.Get(), std::min(deadline, now + share), ctx);
    if (s) return std::shared_ptr<Stream>(std::make_shared<SocketStream>(*s));
    if (!first) first = s.error();
    if (ctx.Done()) return base::Fail(*ctx.Err());
  }
  return base::Fail(first.value_or(ErrTimeout()));
}

}  // namespace

base::Result<std::shared_ptr<Stream>> DialTCP(const base::Context& ctx, std::string_view host, int port,
                                              std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = DefaultDialTimeout;
  auto s = dial(ctx, host, port, Clock::now() + timeout);
  if (!s) return base::Fail(base::Error::Wrapf(s.error(), "wire: dial {}", DialAddress(host, port)));
  return s;
}

}  // namespace qm::wire
