// The WebSocket transport on Windows, through WinHTTP's WebSocket API: the system's TLS and certificate
// store, the proxy that the environment names (as on every platform), control frames answered by WinHTTP.
// WinHTTP runs in its synchronous mode here; closing a handle makes a call waiting on it return, which is
// how a dial is interrupted and a connection dropped.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/win.h"
#include "logging/logger.h"
#include "wsclient/endpoint.h"
#include "wsclient/transport.h"

namespace qm::wsclient::detail {
namespace {

namespace win = base::win;
using base::Fail;
using base::Failf;

// A bound on one message, so that a runaway server cannot exhaust memory; far above any real message.
constexpr size_t kMaxMessage = 64ull << 20;
// How long a closing handshake may take before the connection is simply dropped.
constexpr auto kCloseGrace = std::chrono::seconds(2);

// WinHTTP's codes have their texts in winhttp.dll's own message table, not the system's, so that
// range is looked up in the module; every other code goes to win::ErrorText.
std::string ErrText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                               ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n != 0 && buf != nullptr) {
      text = win::Narrow(std::wstring_view(buf, n));
      ::LocalFree(buf);
    }
    // The table's texts end in a full stop and a line break; both go, because callers put the text
    // inside a longer message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
      text.pop_back();
    }
    if (!text.empty()) return text;
    // Reached when the module yields no text, so that a failure still reads as words, or at least
    // shows its number.
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
      case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
      case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or ended";
      case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate is not valid";
      case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was canceled";
      default: return fmt::format("WinHTTP error {}", code);
    }
  }
  return win::ErrorText(code);
}

// Stops at the first character outside the alphabet, which includes the "=" padding, and drops
// leftover bits. "dTpw" has the values 29, 19, 41, 48: the second, third and fourth each complete
// a byte, giving "u:p".
std::string Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) break;
    // acc is not masked: bytes already emitted just move up, and bits counts how many low bits are
    // still unused, at most 6 between characters.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Owns three handles. ws_ turns null when the connection is dropped, which is how the other
// methods learn of it. mu_ is held only for short state changes, writeMu_ for a whole send, so a
// drop need not wait for a slow write.
class WinHttpConn final : public Conn, public std::enable_shared_from_this<WinHttpConn> {
 public:
  WinHttpConn(HINTERNET session, HINTERNET connect, HINTERNET ws) : session_(session), connect_(connect), ws_(ws) {}
  // The WebSocket goes first, then the connect handle and the session it was made from. Drop does
  // nothing to a handle already gone, so an earlier Shutdown does no harm.
  ~WinHttpConn() override {
    Shutdown();
    if (connect_) ::WinHttpCloseHandle(connect_);
    if (session_) ::WinHttpCloseHandle(session_);
  }

  // Collects one message from as many receives as it takes: 150,000 bytes need at least three
  // rounds of the 64 KB buffer. On an error frame may hold a partial message.
  base::Result<void> Read(std::string& frame) override {
    frame.clear();
    char buf[64 * 1024];
    for (;;) {
      // Fetched anew in each round, so that a drop between two pieces ends the loop.
      HINTERNET ws = Handle();
      if (ws == nullptr) return Fail("use of closed connection");
      DWORD n = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      DWORD rc = ::WinHttpWebSocketReceive(ws, buf, sizeof buf, &n, &type);
      if (rc != NO_ERROR) return Failf("read: {}", ErrText(rc));
      // A close from the server is reported as an error with its code and reason, since no message
      // can follow it.
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        USHORT code = 0;
        char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
        DWORD reasonLen = 0;
        ::WinHttpWebSocketQueryCloseStatus(ws, &code, reason, sizeof reason, &reasonLen);
        // Completes the closing handshake when the server began it.
        ::WinHttpWebSocketClose(ws, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
        return Failf("websocket: close {} {}", code, std::string_view(reason, reasonLen));
      }
      // Checked before appending, so frame never grows past the bound; a message of exactly 64 MiB
      // still passes. The rest of a larger one is unread, hence the connection is dropped.
      if (frame.size() + n > kMaxMessage) {
        Shutdown();
        return Fail("read: message too big");
      }
      frame.append(buf, n);
      // These two types mark the last or only piece of a message; the fragment types fall through
      // to another receive.
      if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE || type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
        return {};
      }
    }
  }

  base::Result<void> Write(std::string_view text) override {
    // Held across the blocking send, so messages from several threads cannot mix.
    std::lock_guard<std::timed_mutex> w(writeMu_);
    HINTERNET ws = Handle();
    if (ws == nullptr || closing_) return Fail("use of closed connection");
    DWORD rc = ::WinHttpWebSocketSend(ws, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, const_cast<char*>(text.data()),
                                      static_cast<DWORD>(text.size()));
    if (rc != NO_ERROR) return Failf("write: {}", ErrText(rc));
    return {};
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      // A second Close, or one after a drop, starts no further thread.
      if (ws_ == nullptr || closing_) return;
      closing_ = true;
    }
    // The close frame goes out on a thread of its own (a write may be in progress); the connection is
    // dropped when the server has not answered within the grace time.
    std::thread([self = shared_from_this()] {
      // One deadline covers both waits: if a write holds the lock for 1.5 s, the server has 0.5 s
      // left to answer.
      auto until = std::chrono::steady_clock::now() + kCloseGrace;
      {
        std::unique_lock<std::timed_mutex> w(self->writeMu_, std::defer_lock);
        if (w.try_lock_until(until)) {
          if (HINTERNET ws = self->Handle()) {
            ::WinHttpWebSocketShutdown(ws, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
          }
        }
      }
      std::unique_lock<std::mutex> lk(self->mu_);
      // ws_ becomes null only in Drop, so this wakes early when the connection's user shuts it
      // down, for example after Read has reported the close.
      if (!self->cv_.wait_until(lk, until, [&] { return self->ws_ == nullptr; })) {
        // Drop takes mu_ itself, and the mutex is not recursive.
        lk.unlock();
        self->Drop();
      }
    }).detach();
  }

  void Shutdown() override {
    Drop();
  }

 private:
  HINTERNET Handle() {
    std::lock_guard<std::mutex> g(mu_);
    return ws_;
  }
  // Closing the handle ends a receive or send waiting on it.
  void Drop() {
    // The handle is taken out under the lock, so of several callers just one gets it and closes
    // it; the closing itself happens outside the lock.
    HINTERNET ws;
    {
      std::lock_guard<std::mutex> g(mu_);
      ws = ws_;
      ws_ = nullptr;
      closing_ = true;
    }
    cv_.notify_all();
    if (ws != nullptr) ::WinHttpCloseHandle(ws);
  }

  HINTERNET session_, connect_;
  std::mutex mu_;
  std::condition_variable cv_;
  HINTERNET ws_;
  bool closing_ = false;
  // Timed, so that the closing thread can give up on a write that does not end.
  std::timed_mutex writeMu_;
};

// Dial blocks in WinHTTP calls on its request handle; current_ publishes that handle so that
// Interrupt can close it from another thread. mu_ decides which of the two closes it.
class LoopImpl final : public Loop {
 public:
  base::Result<std::shared_ptr<Conn>> Dial(const std::string& url, std::chrono::milliseconds limit) override {
    if (interrupted_) return Fail("websocket: client is shutting down");
    auto ep = ParseURL(url);
    if (!ep) return Fail(ep.error());
    auto proxy = ProxyFor(*ep, [](const char* name) -> const char* {
      // Keeps the value alive after the lambda returns, but only until the next lookup on this
      // thread. An empty variable counts as unset.
      static thread_local std::string v;
      v = win::Getenv(name);
      return v.empty() ? nullptr : v.c_str();
    });
    if (!proxy) return Fail(base::Error::Wrap("websocket: proxy from environment", proxy.error()));

    auto fail = [&](std::string_view stage, DWORD code) -> base::Result<std::shared_ptr<Conn>> {
      // Asked first, because a request closed by Interrupt fails with a code that would hide the
      // real cause.
      if (interrupted_) return Fail("websocket: client is shutting down");
      if (code == ERROR_WINHTTP_TIMEOUT) {
        return Failf("websocket: dial {}: handshake timed out after {} ({})", url, logging::DurationText(limit), stage);
      }
      return Failf("websocket: dial {}: {}: {}", url, stage, ErrText(code));
    };

    HINTERNET session = ::WinHttpOpen(L"Quillmark", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) return fail("open", ::GetLastError());
    // Closes both handles on every early return, the connect handle before its session.
    struct Owned {
      HINTERNET session, connect = nullptr;
      ~Owned() {
        if (connect) ::WinHttpCloseHandle(connect);
        if (session) ::WinHttpCloseHandle(session);
      }
    } h{session};
    // WinHTTP takes 0 as no time-out at all, so the lower bound is 1 ms; the upper one, about 12
    // days, keeps the value within an int.
    int t = static_cast<int>(std::clamp<long long>(limit.count(), 1, 1 << 30));
    ::WinHttpSetTimeouts(session, t, t, t, t);

    std::wstring host = win::Widen(ep->Host);
    h.connect = ::WinHttpConnect(session, host.c_str(), ep->Port, 0);
    if (h.connect == nullptr) return fail("connect", ::GetLastError());
    std::wstring target = win::Widen(ep->Target);
    HINTERNET request = ::WinHttpOpenRequest(h.connect, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, ep->TLS ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) return fail("open request", ::GetLastError());
    // The request is closed exactly once: by Interrupt, or when this dial ends.
    {
      std::lock_guard<std::mutex> g(mu_);
      current_ = request;
    }
    // Declared after h and so destroyed before it: the request is closed ahead of its connect
    // handle and session. After an Interrupt current_ is null and nothing is closed twice.
    struct Forget {
      LoopImpl* self;
      ~Forget() {
        std::lock_guard<std::mutex> g(self->mu_);
        if (self->current_ != nullptr) ::WinHttpCloseHandle(self->current_);
        self->current_ = nullptr;
      }
    } forget{this};
    // An Interrupt that came before current_ was set found no handle to close, so the flag is read
    // again now that there is one.
    if (interrupted_) return Fail("websocket: client is shutting down");

    if (*proxy) {
      std::wstring server = win::Widen(fmt::format("{}:{}", (*proxy)->Host, (*proxy)->Port));
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = server.data();
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
      if (auto& auth = (*proxy)->Authorization; auth.starts_with("Basic ")) {
        // WinHTTP wants name and password apart, so the header value is decoded again, past the
        // six characters of "Basic ".
        std::string userpass = Base64Decode(std::string_view(auth).substr(6));
        // Only the first colon separates: "u:p:q" is user "u" with password "p:q". Without a colon
        // the whole text is the user and the password is empty.
        auto colon = userpass.find(':');
        std::wstring user = win::Widen(userpass.substr(0, colon));
        std::wstring pass = colon == std::string::npos ? std::wstring() : win::Widen(userpass.substr(colon + 1));
        ::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                                pass.c_str(), nullptr);
      }
    }
    // Must be set before the request is sent, as it makes WinHTTP add the upgrade headers.
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
      return fail("websocket handshake", ::GetLastError());
    }
    if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return fail(*proxy ? "connect " + (*proxy)->Display : "connect", ::GetLastError());
    }
    if (!::WinHttpReceiveResponse(request, nullptr)) return fail("websocket handshake", ::GetLastError());
    DWORD status = 0, size = sizeof status;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &size, WINHTTP_NO_HEADER_INDEX);
    // 101 is the one status that switches protocols; any other answer is reported with its reason
    // text.
    if (status != 101) {
      std::wstring reason(256, L'\0');
      DWORD len = static_cast<DWORD>(reason.size() * sizeof(wchar_t));
      if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, reason.data(), &len,
                                 WINHTTP_NO_HEADER_INDEX)) {
        len = 0;
      }
      // len counts bytes, not characters: "Forbidden" comes back as 18 and is cut to 9.
      reason.resize(len / sizeof(wchar_t));
      return Failf("websocket: dial {}: bad handshake: {} {}", url, status, win::Narrow(reason));
    }
    HINTERNET ws = ::WinHttpWebSocketCompleteUpgrade(request, 0);
    if (ws == nullptr) return fail("websocket handshake", ::GetLastError());
    // An open connection waits for messages without a limit; WinHTTP's own receive time-out would end it.
    DWORD none = 0;
    ::WinHttpSetOption(ws, WINHTTP_OPTION_RECEIVE_TIMEOUT, &none, sizeof none);
    ::WinHttpSetOption(ws, WINHTTP_OPTION_SEND_TIMEOUT, &none, sizeof none);
    auto conn = std::make_shared<WinHttpConn>(h.session, h.connect, ws);
    // Without this h would close them on return, under the open connection.
    h.session = h.connect = nullptr;  // the connection owns them now
    return std::shared_ptr<Conn>(conn);
  }

  // The flag is never reset, so later dials fail too. A connection already handed out is not
  // touched, as current_ is null once its dial has ended.
  void Interrupt() override {
    std::lock_guard<std::mutex> g(mu_);
    interrupted_ = true;
    // Closing the request makes the call that waits on it return.
    if (current_ != nullptr) ::WinHttpCloseHandle(current_);
    current_ = nullptr;
  }

 private:
  std::mutex mu_;
  // Atomic because Dial reads it without taking mu_.
  std::atomic<bool> interrupted_{false};
  HINTERNET current_ = nullptr;
};

}  // namespace

std::unique_ptr<Loop> NewLoop() { return std::make_unique<LoopImpl>(); }

}  // namespace qm::wsclient::detail
