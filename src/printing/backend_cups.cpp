#include "printing/backend_cups.h"

#include <cups/cups.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "apperr/apperr.h"
#include "base/quote.h"

namespace qm::printing {

namespace {

using namespace std::chrono_literals;
using base::Clock;

constexpr auto kConnectLimit = 30s;

struct Address {
  std::string host;
  int port = 0;
  std::string text;  // as shown in logs and details
};

Address Resolve(const std::string& server) {
  if (server.empty()) {
    std::string host = cupsServer();
    int port = ippPort();
    return {host, port, host.starts_with('/') ? host : fmt::format("{}:{}", host, port)};
  }
  if (server.starts_with('/')) return {server, ippPort(), server};
  // "host:port" or "[v6]:port"; a colon inside brackets is part of the address.
  std::string host = server;
  int port = ippPort();
  if (auto colon = server.rfind(':'); colon != std::string::npos && server.find(']', colon) == std::string::npos) {
    int parsed = 0;
    const char* first = server.data() + colon + 1;
    const char* last = server.data() + server.size();
    auto [end, ec] = std::from_chars(first, last, parsed);
    if (ec == std::errc() && end == last && first != last) {
      host = server.substr(0, colon);
      port = parsed;
    }
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port, server};
}

// The agent never asks anyone for a password: without this libcups would prompt on the terminal.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// libcups writes to its socket without MSG_NOSIGNAL: a scheduler that closes the connection mid-request
// would kill the process with SIGPIPE. The write then fails with EPIPE instead.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// Requests to the scheduler whose caller set no deadline still end after this long.
constexpr auto kRequestLimit = 60s;
// While a request waits for the scheduler, libcups asks this often whether to go on: its time-out callback
// is the only way libcups offers to end a wait. Shutting the socket down instead makes libcups reconnect
// and send the request again, which could create a job after the caller was told it failed. A scheduler
// answers local requests in milliseconds, so only a hung one ever sees these checks.
constexpr double kRecheckSeconds = 0.25;

// One connection to the scheduler, bound to a Context: once the Context ends, waiting requests give up at
// the next check. A call to libcups may still take a few checks to return, as some calls make several
// requests in turn.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    httpClose(http_);
    bounded_.cancel();
  }

  static base::Result<std::unique_ptr<Conn>> Open(const Address& addr, const base::Context& parent) {
    auto bounded = parent.Deadline() ? base::Context::WithCancel(parent)
                                     : base::Context::WithTimeout(parent, kRequestLimit);
    const base::Context& ctx = bounded.ctx;
    if (auto err = ctx.Err()) return base::Fail(*err);
    cupsSetPasswordCB2(NoPassword, nullptr);  // per thread in libcups
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline() - Clock::now());
    auto connectLimit = std::clamp<std::chrono::milliseconds>(left, 1ms, kConnectLimit);
    http_t* http = httpConnect2(addr.host.c_str(), addr.port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                static_cast<int>(connectLimit.count()), nullptr);
    if (http == nullptr) {
      int err = errno;
      std::string reason = cupsLastErrorString() != nullptr && *cupsLastErrorString() != '\0'
                               ? cupsLastErrorString()
                               : std::strerror(err);
      bounded.cancel();
      return base::Fail(base::Error::Newf("CUPS scheduler not reachable at {}: {}", addr.text, reason));
    }
    std::unique_ptr<Conn> c(new Conn(http, std::move(bounded)));
    httpSetTimeout(http, kRecheckSeconds, &Conn::GoOn, c.get());
    if (auto err = c->bounded_.ctx.Err()) return base::Fail(*err);
    return c;
  }

  http_t* Get() const { return http_; }

 private:
  Conn(http_t* http, base::Context::WithCancelResult bounded) : http_(http), bounded_(std::move(bounded)) {}

  // libcups asks whether to keep waiting after each wait interval.
  static int GoOn(http_t*, void* self) { return static_cast<Conn*>(self)->bounded_.ctx.Done() ? 0 : 1; }

  http_t* http_;
  base::Context::WithCancelResult bounded_;
};

// "60s", or "300ms" for a limit that is not whole seconds.
std::string LimitText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

class CupsBackend final : public Backend {
 public:
  CupsBackend(logging::Logger log, CupsSettings settings)
      : log_(std::move(log)), server_(std::move(settings.Server)), limit_(settings.SubmitLimit) {
    IgnoreSigpipe();
  }

  std::string Name() const override { return "CUPS"; }

  std::map<std::string, std::string> Details(const base::Context& ctx) const override {
    std::map<std::string, std::string> d;
    Address addr = Resolve(server_);
    auto conn = Conn::Open(addr, ctx);
    if (!conn) {
      d["cupsScheduler"] = std::string(kNotFound);
      d["cupsError"] = conn.error().Text();
      return d;
    }
    d["cupsScheduler"] = addr.text;
    if (auto printers = ListOn((*conn)->Get())) {
      for (const auto& p : *printers) {
        if (p.IsDefault) d["systemDefaultPrinter"] = p.Name;
      }
    }
    return d;
  }

  base::Result<std::vector<Printer>> List(const base::Context& ctx) const override {
    auto conn = Conn::Open(Resolve(server_), ctx);
    if (!conn) return base::Fail(base::Error::Wrap("enumerate printers", conn.error()));
    auto printers = ListOn((*conn)->Get());
    if (!printers) return base::Fail(base::Error::Wrap("enumerate printers", printers.error()));
    return printers;
  }

  base::Result<void> Print(const base::Context& parent, const Options& opts) const override {
    auto limited = base::Context::WithTimeout(parent, limit_);
    const base::Context& ctx = limited.ctx;
    const std::string& printer = opts.PrinterName;
    Address addr = Resolve(server_);

    auto conn = Conn::Open(addr, ctx);
    if (!conn) {
      if (ctx.Done()) return Interrupted(parent, printer, opts.PDFPath, conn.error());
      log_.Error("CUPS scheduler not reachable", {{"server", addr.text}, {"error", conn.error()}});
      return base::Fail(apperr::Error(apperr::PrintBackendMissing, conn.error().Text()).With("searched", addr.text));
    }
    http_t* http = (*conn)->Get();

    if (auto r = checkPrinterExists(http, printer); !r) return r;
    // The check may have used up the time; nothing is submitted once the caller has been told it failed.
    if (ctx.Done()) return Interrupted(parent, printer, opts.PDFPath, *ctx.Err());

    std::string paper = opts.PaperSize.empty() ? "A6" : opts.PaperSize;
    const std::pair<const char*, std::string> wanted[] = {
        {"media", paper}, {"print-scaling", "none"}, {"fit-to-page", "false"}};
    cups_option_t* options = nullptr;
    int n = 0;
    std::string optionText;
    for (const auto& [name, value] : wanted) {
      n = cupsAddOption(name, value.c_str(), n, &options);
      optionText += fmt::format("{}{}={}", optionText.empty() ? "" : " ", name, value);
    }
    std::string title = std::filesystem::path(opts.PDFPath).filename().string();

    log_.Info("submitting print job",
              {{"printer", printer}, {"file", opts.PDFPath}, {"title", title}, {"options", optionText}});
    auto start = Clock::now();
    int job = cupsPrintFile2(http, printer.c_str(), opts.PDFPath.c_str(), title.c_str(), n, options);
    auto elapsed = Clock::now() - start;
    cupsFreeOptions(n, options);
    std::string status = cupsLastErrorString() != nullptr ? cupsLastErrorString() : "";

    if (job == 0 && ctx.Done()) {
      return Interrupted(parent, printer, opts.PDFPath, base::Error(status));
    }
    log_.Info("CUPS submission finished",
              {{"jobId", job}, {"duration", logging::DurationText(elapsed)}, {"status", status}});
    if (job == 0) {
      return base::Fail(
          apperr::Error(apperr::PrintFailed, fmt::format("CUPS did not accept the job: {}", status)).With("printer", printer));
    }
    return {};
  }

 private:
  // The Context ended before the scheduler answered: our own limit, or the caller gave up.
  base::Result<void> Interrupted(const base::Context& parent, const std::string& printer, const std::string& file,
                                 const base::Error& cause) const {
    if (auto err = parent.Err()) {
      return base::Fail(apperr::Error(apperr::PrintFailed, "print job submission stopped: " + err->Text(), *err)
                            .With("printer", printer));
    }
    log_.Error("CUPS submission timed out", {{"printer", printer}, {"file", file}, {"error", cause}});
    return base::Fail(apperr::Error(apperr::PrintFailed,
                                    "CUPS did not accept the job within " + LimitText(limit_))
                          .With("printer", printer));
  }

  static base::Result<std::vector<Printer>> ListOn(http_t* http) {
    cups_dest_t* dests = nullptr;
    int n = cupsGetDests2(http, &dests);
    // A failed request also yields zero destinations: only the last error tells it from an empty list.
    ipp_status_t st = cupsLastError();
    if (n == 0 && st > IPP_STATUS_OK_CONFLICTING && st != IPP_STATUS_ERROR_NOT_FOUND) {
      cupsFreeDests(n, dests);
      return base::Fail(base::Error(cupsLastErrorString()));
    }
    std::vector<Printer> out;
    for (int i = 0; i < n; ++i) {
      // Instances ("queue/instance") are saved option sets of a queue, not printers of their own.
      if (dests[i].instance != nullptr) continue;
      out.push_back(Printer{dests[i].name, dests[i].is_default != 0, ""});
    }
    cupsFreeDests(n, dests);
    return out;
  }

  // Nothing when the printer is installed (the exact name, letter case included) or when the list cannot
  // be read, so that printing goes ahead; otherwise "printer_missing".
  base::Result<void> checkPrinterExists(http_t* http, const std::string& name) const {
    auto printers = ListOn(http);
    if (!printers) {
      log_.Warn("could not verify the printer name", {{"error", printers.error()}});
      return {};
    }
    std::vector<std::string> names;
    for (const auto& p : *printers) {
      if (p.Name == name) return {};
      names.push_back(p.Name);
    }
    log_.Error("configured printer is not present on this system",
               {{"configured", name}, {"available", Join(names, " | ")}});
    std::string available = Join(names, ", ");
    return base::Fail(apperr::Error(apperr::PrinterMissing,
                                    fmt::format("printer {} is not installed on this system (available: {})",
                                                base::Quote(name), available))
                          .With("printer", name)
                          .With("available", available));
  }

  logging::Logger log_;
  std::string server_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<Backend> NewCupsBackend(const logging::Logger& log, CupsSettings settings) {
  return std::make_shared<CupsBackend>(log, std::move(settings));
}

std::shared_ptr<Backend> NewBackend(const logging::Logger& log) { return NewCupsBackend(log); }

}  // namespace qm::printing
