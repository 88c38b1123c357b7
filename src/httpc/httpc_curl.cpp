// libcurl implementation of the HTTP layer. One multi handle per request lets a canceled Context wake the
// transfer at once (curl_multi_wakeup) instead of waiting for curl's next progress tick.
#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "httpc/httpc.h"

namespace qm::httpc {

namespace {

// Supplies the phrase when a server sends only the number, as HTTP/2 does. A code outside the list
// gives an empty text, and OnHeader then leaves the number bare.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Makes the first word of the error text, "DELETE" becoming "Delete". The casts to unsigned char
// are needed because toupper and tolower are undefined for negative char values.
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

// What the two libcurl callbacks share with Run during one request. The pointers refer to objects
// of Run or its caller, so a Transfer must not outlive that call.
struct Transfer {
  const Sink* sink = nullptr;
  const Progress* progress = nullptr;
  const std::function<base::Result<void>(const Response&)>* onResponse = nullptr;
  bool bodyStarted = false;
  CURL* easy = nullptr;
  Response resp;
  int64_t received = 0;
  // Set when onResponse or the sink refuses. libcurl itself reports only a general write error, so
  // Run takes the real cause from here.
  std::optional<base::Error> sinkErr;
};

// libcurl calls this once for each header line, line end included. A return value other than size
// * n would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a redirect or a 100 Continue) starts the headers afresh.
    t->resp.Header.clear();
    // "HTTP/1.1 404 Not Found" gives the status "404 Not Found" and the code 404; "HTTP/2 404"
    // gives a bare "404", to which the phrase is added below. A line without a space gives an
    // empty status and the code 0.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    std::string status = Trim(rest);
    int code = 0;
    for (size_t i = 0; i < status.size() && std::isdigit(static_cast<unsigned char>(status[i])); ++i) {
      code = code * 10 + (status[i] - '0');
    }
    t->resp.StatusCode = code;
    if (status.size() <= 3 && !ReasonPhrase(code).empty()) status += " " + std::string(ReasonPhrase(code));
    t->resp.Status = status;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits the line, so a value with colons of its own, such as a URL in
    // Location, stays whole.
    t->resp.Header.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

// The chunk lies in libcurl's buffer and is valid only during this call, so a sink has to copy
// what it wants to keep.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  if (!t->bodyStarted) {
    t->bodyStarted = true;
    if (t->onResponse != nullptr && *t->onResponse) {
      if (auto r = (*t->onResponse)(t->resp); !r) {
        t->sinkErr = r.error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
  }
  // Do passes no sink, and an empty std::function counts as none: in both cases the body is
  // collected in resp.
  if (t->sink != nullptr && *t->sink) {
    if (auto r = (*t->sink)(chunk); !r) {
      t->sinkErr = r.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->resp.Body.append(chunk);
  }
  t->received += static_cast<int64_t>(chunk.size());
  if (t->progress != nullptr && *t->progress) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*t->progress)(t->received, total < 0 ? -1 : static_cast<int64_t>(total));
  }
  return chunk.size();
}

class CurlClient final : public Client {
 public:
  CurlClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  base::Result<Response> Do(const base::Context& ctx, const Request& req) override {
    return Run(ctx, req, nullptr, nullptr);
  }
  base::Result<Response> Stream(const base::Context& ctx, const Request& req, const Sink& sink,
                                const Progress& progress) override {
    return Run(ctx, req, &sink, &progress);
  }

 private:
  // Do and Stream both end here. Each call builds its own handles and drives the transfer on the
  // calling thread, so no connection is kept for the next request.
  base::Result<Response> Run(const base::Context& parent, const Request& req, const Sink* sink,
                             const Progress* progress) {
    auto fail = [&](const base::Error& cause) {
      return base::Fail(base::Error(fmt::format("{} \"{}\": {}", OpName(req.Method), req.URL, cause.Text()), cause));
    };
    auto limited = req.Timeout.count() > 0 ? base::Context::WithTimeout(parent, req.Timeout)
                                           : base::Context::WithCancel(parent);
    const base::Context& ctx = limited.ctx;
    if (auto err = ctx.Err()) return fail(*err);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi) return fail(base::Error("cannot initialise libcurl"));

    Transfer t;
    t.sink = sink;
    t.progress = progress;
    t.onResponse = &req.OnResponse;
    t.easy = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    // Without this libcurl would wait for the body that the headers of a HEAD response may
    // announce but that is not sent.
    if (req.Method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") {
      // libcurl keeps this pointer and makes no copy, so req.Body must stay unchanged until the
      // transfer ends. The explicit size lets the body contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.MaxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.MaxRedirects));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.Header) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // libcurl only refers to the list, so it has to live until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
    if (headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

    curl_multi_add_handle(multi.get(), e);
    CURLM* m = multi.get();
    // curl_multi_wakeup may be called from another thread. A wakeup that comes before
    // curl_multi_poll starts is kept and ends that poll at once, so a cancel between the check of
    // ctx and the wait is not lost.
    base::Registration wake = ctx.OnDone([m] { curl_multi_wakeup(m); });

    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return fail(base::Error(curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      // A finished transfer keeps its own result even if the Context has just ended; inside the
      // loop ctx is checked only while the transfer is still running.
      if (finished) break;
      if (auto err = ctx.Err()) {
        curl_multi_remove_handle(m, e);
        return fail(*err);
      }
      // curl shortens this wait to its own next timer; a canceled Context wakes it.
      curl_multi_poll(m, nullptr, 0, 60'000, nullptr);
    }
    // The callback uses m, so the registration is dropped before the multi handle is cleaned up.
    wake.Reset();
    curl_multi_remove_handle(m, e);

    if (result != CURLE_OK) {
      // The caller's own refusal comes first, then the end of the Context, and only then libcurl's
      // text. errbuf has the more detailed wording but can be empty.
      if (t.sinkErr) return fail(*t.sinkErr);
      if (auto err = ctx.Err()) return fail(*err);
      std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      return fail(base::Error(text));
    }
    return std::move(t.resp);
  }
};

}  // namespace

std::shared_ptr<Client> NewClient() { return std::make_shared<CurlClient>(); }

}  // namespace qm::httpc
