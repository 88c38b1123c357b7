// The HTTP layer on Windows, through WinHTTP: the system's own TLS and certificate store. Requests run in
// WinHTTP's synchronous mode; the end of the Context closes the request handle, which makes the call that is
// waiting return at once. The proxy comes from the usual environment variables, as on every platform.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>

#include "base/win.h"
#include "httpc/httpc.h"

namespace qm::httpc {

namespace {

namespace win = base::win;

std::string OpName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    op += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                   : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return op;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// WinHTTP's own error codes have their texts in winhttp.dll.
base::Error WinHttpError(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // buf, hence the cast of &buf; LocalFree has to release it.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                               ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n != 0 && buf != nullptr) {
      std::string text = Trim(win::Narrow(std::wstring_view(buf, n)));
      ::LocalFree(buf);
      while (!text.empty() && text.back() == '.') text.pop_back();
      if (!text.empty()) return base::Error(text);
    }
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: return base::Error("the operation timed out");
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return base::Error("the server name could not be resolved");
      case ERROR_WINHTTP_CANNOT_CONNECT: return base::Error("cannot connect to the server");
      case ERROR_WINHTTP_CONNECTION_ERROR: return base::Error("the connection was reset or ended");
      case ERROR_WINHTTP_REDIRECT_FAILED: return base::Error("stopped after too many redirects");
      case ERROR_WINHTTP_SECURE_FAILURE: return base::Error("the server's certificate is not valid");
      default: return base::Error(fmt::format("WinHTTP error {}", code));
    }
  }
  return base::Error(win::ErrorText(code));
}

// Owns a handle and closes it on destruction. Copies are deleted because two owners would close
// the same handle twice. Run keeps the request handle outside this type, since the Context may
// have to close it earlier.
struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET x) : h(x) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

// The proxy the environment names for a scheme: https_proxy for https, http_proxy for http, then
// all_proxy; lower case first. no_proxy entries become WinHTTP's bypass list.
struct EnvProxy {
  std::wstring Server;  // "host:port"
  std::wstring Bypass;
  std::wstring User, Password;
};

// The order of the names is their precedence, and a variable with an empty value is passed over as
// if it were not set.
std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::string v = win::Getenv(n); !v.empty()) return v;
  }
  return {};
}

std::optional<EnvProxy> ProxyFromEnv(bool tls) {
  std::string setting = tls ? FirstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                            : FirstSet({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (setting.empty()) return std::nullopt;
  std::string rest = setting;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  EnvProxy p;
  // The last '@' starts the host, so a password may contain that sign; the first colon ends the
  // user name, so a password may contain colons too.
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = userinfo.find(':');
    p.User = win::Widen(userinfo.substr(0, colon));
    if (colon != std::string::npos) p.Password = win::Widen(userinfo.substr(colon + 1));
  }
  if (rest.empty()) return std::nullopt;
  // The search starts at the last ']' so that the colons of an IPv6 address are not taken for the
  // port's: "[::1]:3128" has a port, while "[::1]" has none and becomes "[::1]:80". Without
  // brackets it starts at 0.
  bool hasPort = rest.back() != ']' && rest.find(':', rest.rfind(']') == std::string::npos ? 0 : rest.rfind(']')) !=
                                           std::string::npos;
  p.Server = win::Widen(hasPort ? rest : rest + ":80");
  std::string noProxy = FirstSet({"no_proxy", "NO_PROXY"});
  std::wstring bypass;
  // "a.lan, .b.lan" becomes "a.lan;*.a.lan;b.lan;*.b.lan". After the last entry comma equals the
  // size and at becomes one more, which ends the loop.
  for (size_t at = 0; at <= noProxy.size();) {
    size_t comma = noProxy.find(',', at);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = Trim(std::string_view(noProxy).substr(at, comma - at));
    at = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return std::nullopt;  // everything direct
    if (entry.front() == '.') entry = entry.substr(1);
    if (!bypass.empty()) bypass += L';';
    // A host name covers its sub-domains too.
    bypass += win::Widen(entry) + L";*." + win::Widen(entry);
  }
  p.Bypass = bypass;
  return p;
}

class WinHttpClient final : public Client {
 public:
  // The session is shared by the client's requests. The final 0 selects synchronous calls, and no
  // proxy is set here because Run chooses one for each request by its scheme.
  WinHttpClient()
      : session_(::WinHttpOpen(L"Quillmark", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)) {}

  base::Result<Response> Do(const base::Context& ctx, const Request& req) override {
    return Run(ctx, req, nullptr, nullptr);
  }
  base::Result<Response> Stream(const base::Context& ctx, const Request& req, const Sink& sink,
                                const Progress& progress) override {
    return Run(ctx, req, &sink, &progress);
  }

 private:
  // Opens the connection and the request, ties the request handle to the Context, sets the
  // options, sends, then reads headers and body on the calling thread. The options have to be in
  // place before the send, and the Context has to be tied in before the first call that can wait.
  base::Result<Response> Run(const base::Context& parent, const Request& req, const Sink* sink,
                             const Progress* progress) {
    auto fail = [&](const base::Error& cause) {
      return base::Fail(base::Error(fmt::format("{} \"{}\": {}", OpName(req.Method), req.URL, cause.Text()), cause));
    };
    auto limited = req.Timeout.count() > 0 ? base::Context::WithTimeout(parent, req.Timeout)
                                           : base::Context::WithCancel(parent);
    const base::Context& ctx = limited.ctx;
    if (auto err = ctx.Err()) return fail(*err);
    if (session_.h == nullptr) return fail(WinHttpError(::GetLastError()));

    std::wstring url = win::Widen(req.URL);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    // Lengths of -1 with null pointers ask WinHttpCrackUrl for pointers into url instead of
    // copies. The parts are not zero-terminated, so they are copied by length below, and url has
    // to outlive uc.
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &uc) ||
        (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)) {
      return fail(base::Error("unsupported or invalid URL"));
    }
    bool tls = uc.nScheme == INTERNET_SCHEME_HTTPS;
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    // The path "/a" and the extra part "?x=1" are joined again to "/a?x=1".
    std::wstring target = std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength) + std::wstring(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // This only prepares a handle; traffic starts with WinHttpSendRequest. conn is declared before
    // closer, so it is closed after the request that was opened from it.
    InternetHandle conn(::WinHttpConnect(session_.h, host.c_str(), uc.nPort, 0));
    if (conn.h == nullptr) return fail(WinHttpError(::GetLastError()));
    std::wstring method = win::Widen(req.Method);
    HINTERNET request = ::WinHttpOpenRequest(conn.h, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, tls ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) return fail(WinHttpError(::GetLastError()));

    // The request handle is closed exactly once: by the Context's end (which interrupts a waiting call)
    // or at the end of this function.
    std::mutex closeMu;
    bool closed = false;
    // The Context's end and the end of Run may both call this, even at the same time. Whoever
    // takes the lock first closes the handle, and the flag makes the other call do nothing.
    auto closeRequest = [&] {
      std::lock_guard<std::mutex> g(closeMu);
      if (!closed) {
        closed = true;
        ::WinHttpCloseHandle(request);
      }
    };
    base::Registration reg = ctx.OnDone(closeRequest);
    // Runs on every return from here on. The registration goes first because its callback refers
    // to locals of this call, which are about to end.
    struct Closer {
      std::function<void()> f;
      ~Closer() { f(); }
    } closer{[&] {
      reg.Reset();
      closeRequest();
    }};
    // The Context may have ended since the check at the top; the request is then not sent.
    if (ctx.Done()) return fail(*ctx.Err());
    // When the Context closes the handle, the waiting call fails with a code that does not tell
    // why, so the Context's own error takes precedence. Callers read GetLastError as the argument,
    // before ctx.Err() could change it.
    auto failNow = [&](DWORD code) {
      if (auto err = ctx.Err()) return fail(*err);
      return fail(WinHttpError(code));
    };

    // With redirects disabled a 3xx answer comes back as an ordinary response.
    if (req.MaxRedirects <= 0) {
      DWORD off = WINHTTP_DISABLE_REDIRECTS;
      ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    } else {
      DWORD max = static_cast<DWORD>(req.MaxRedirects);
      ::WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max, sizeof max);
      // Following an https link to plain http is allowed, as browsers and libcurl do.
      DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
      ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    }
    if (auto d = ctx.Deadline()) {
      // The Context ends the wait in any case; these keep each step of WinHTTP itself within the limit.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*d - base::Clock::now()).count();
      // WinHTTP takes 0 as no limit, so a deadline already reached or passed becomes 1 ms: -20
      // turns into 1. The upper bound, 1 << 30 ms or about 12 days, still fits an int.
      int t = static_cast<int>(std::clamp<long long>(ms, 1, 1 << 30));
      ::WinHttpSetTimeouts(request, t, t, t, t);
      // Waiting for the response's headers has a limit of its own.
      DWORD headersWait = static_cast<DWORD>(t);
      ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersWait, sizeof headersWait);
    }
    std::optional<EnvProxy> proxy = ProxyFromEnv(tls);
    if (proxy) {
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = proxy->Server.data();
      info.lpszProxyBypass = proxy->Bypass.empty() ? nullptr : proxy->Bypass.data();
      ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
      // Run sends the request once and has no step that answers a 407, so the credentials are set
      // before the send.
      if (!proxy->User.empty()) {
        ::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, proxy->User.c_str(),
                                proxy->Password.c_str(), nullptr);
      }
    }
    std::wstring headers;
    for (const auto& [k, v] : req.Header) headers += win::Widen(k) + L": " + win::Widen(v) + L"\r\n";
    // A header length of -1 lets WinHTTP measure the zero-terminated text. The body's size is
    // passed both as the data at hand and as the total, so the whole body goes with this call and
    // no WinHttpWriteData follows.
    if (!::WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1),
                              req.Body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.Body.data()),
                              static_cast<DWORD>(req.Body.size()), static_cast<DWORD>(req.Body.size()), 0)) {
      return failNow(::GetLastError());
    }
    // Redirects that are followed have been dealt with when this returns, so the queries below see
    // the final response.
    if (!::WinHttpReceiveResponse(request, nullptr)) return failNow(::GetLastError());

    Response resp;
    DWORD code = 0, size = sizeof code;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return failNow(::GetLastError());
    }
    resp.StatusCode = static_cast<int>(code);
    resp.Status = std::to_string(code);
    // Without a reason phrase, as in HTTP/2, Status stays the bare number, such as "404".
    if (auto reason = QueryText(request, WINHTTP_QUERY_STATUS_TEXT); !reason.empty()) resp.Status += " " + reason;
    std::string raw = QueryText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
    bool first = true;
    // Takes the text line by line. The empty line that ends the headers has no colon and so adds
    // nothing.
    for (size_t at = 0; at < raw.size();) {
      size_t eol = raw.find("\r\n", at);
      if (eol == std::string::npos) eol = raw.size();
      std::string_view line(raw.data() + at, eol - at);
      at = eol + 2;
      if (first) {  // the status line
        first = false;
        continue;
      }
      if (auto colon = line.find(':'); colon != std::string_view::npos) {
        resp.Header.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
      }
    }
    int64_t total = -1;
    for (const auto& [k, v] : resp.Header) {
      // Header names are case-insensitive, hence Lower. Without this header total stays -1, the
      // value for unknown.
      if (Lower(k) == "content-length") total = std::strtoll(v.c_str(), nullptr, 10);
    }

    // Each read reuses this buffer, so a chunk is valid only until the sink returns.
    std::string buf(64 * 1024, '\0');
    int64_t received = 0;
    bool bodyStarted = false;
    for (;;) {
      DWORD n = 0;
      if (!::WinHttpReadData(request, buf.data(), static_cast<DWORD>(buf.size()), &n)) return failNow(::GetLastError());
      if (n == 0) break;
      std::string_view chunk(buf.data(), n);
      if (!bodyStarted) {
        bodyStarted = true;
        if (req.OnResponse) {
          // Returning is enough to abort the transfer, because closer then closes the request
          // handle.
          if (auto r = req.OnResponse(resp); !r) return fail(r.error());
        }
      }
      if (sink != nullptr && *sink) {
        if (auto r = (*sink)(chunk); !r) return fail(r.error());
      } else {
        resp.Body.append(chunk);
      }
      received += n;
      if (progress != nullptr && *progress) (*progress)(received, total);
      if (auto err = ctx.Err()) return fail(*err);
    }
    // A Context that has ended by now fails the request even if the body was read to its end.
    if (auto err = ctx.Err()) return fail(*err);
    return resp;
  }

  // Asks twice: the first call only reports the size in bytes. For "OK" that is 6 with the
  // terminating zero, so w gets 4 characters; the second call sets size to 4, without the zero,
  // and w shrinks to 2. A value that is absent gives an empty string.
  static std::string QueryText(HINTERNET request, DWORD what) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return {};
    std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, w.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      return {};
    }
    w.resize(size / sizeof(wchar_t));
    return win::Narrow(w);
  }

  InternetHandle session_;
};

}  // namespace

std::shared_ptr<Client> NewClient() { return std::make_shared<WinHttpClient>(); }

}  // namespace qm::httpc
