/*
 * Runs command lines or a status check on the cash register over a link opened for that one
 * operation. Execute and TestConnection both dial, guard the stream, then branch on the protocol
 * name: the settings choose the transport, while the caller names the protocol. Guards are
 * declared in the order stream, pacing, protocol link, so destruction closes the link first,
 * records the idle time next and closes the stream last. That idle time is what one Posnet
 * operation leaves for the next, and paceMu_ protects it.
 */
#include "app/fiscal_executor.h"

#include <charconv>
#include <cstdint>

#include "apperr/apperr.h"
#include "wire/wire.h"

namespace qm::app {

namespace {

const char* const kNotConfigured = "cash register protocol is not configured; open Settings to pick one";

base::Error UnknownProtocol(std::string_view protocol) {
  return apperr::Error(apperr::InvalidPayload, "unknown cash register protocol: " + std::string(protocol));
}

// Closes the transport on every way out; the protocol link, made later, is closed before it.
struct StreamCloser {
  std::shared_ptr<wire::Stream> rw;
  // The close result is dropped: a destructor cannot return it, and the operation's own outcome is
  // already decided.
  ~StreamCloser() { (void)rw->Close(); }
};

template <typename Conn>
struct ConnCloser {
  // A reference, so the connection must be declared before its guard and outlive it.
  Conn& conn;
  ~ConnCloser() { (void)conn.Close(); }
};

template <typename F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};

}  // namespace

// Copies the idle time under the lock but sleeps outside it, so a waiting operation does not block
// postnetDone. With no time recorded, or one already past, it returns at once. If the pause is 500
// ms and the last operation ended 200 ms ago, left is 300 ms.
base::Result<void> FiscalExecutor::awaitPostnetTurn(const base::Context& ctx) {
  std::optional<base::Clock::time_point> at;
  {
    std::lock_guard<std::mutex> g(paceMu_);
    at = postnetIdleAt_;
  }
  if (!at) return {};
  auto left = *at - base::Clock::now();
  if (left <= base::Clock::duration::zero()) return {};
  if (auto err = ctx.Sleep(left)) return base::Fail(*err);
  return {};
}

// Called from a scope guard, hence after failed sends too, since some lines may have reached the
// register before the error.
void FiscalExecutor::postnetDone() {
  std::lock_guard<std::mutex> g(paceMu_);
  postnetIdleAt_ = base::Clock::now() + PostnetOptions.Pause;
}

FiscalExecutor::FiscalExecutor(std::shared_ptr<config::Manager> cfg, std::optional<logging::Logger> log)
    : cfg_(std::move(cfg)), log_(log.value_or(logging::Default()).With("component", "fiscal")) {}

// The stream comes back open and closing it is the caller's duty. A link that cannot be opened
// gives RegisterConnectFailed with the target as a parameter; an unknown type gives
// InvalidPayload.
base::Result<FiscalExecutor::Link> FiscalExecutor::dial(const base::Context& ctx) {
  config::CashRegisterConfig rc = cfg_->Get().CashRegister;
  if (rc.Type == "com") {
    const auto& com = rc.COM;
    auto rw = wire::OpenSerial(com.Port, static_cast<int>(com.BaudRate), static_cast<int>(com.DataBits), com.Parity,
                               static_cast<int>(com.StopBits));
    if (!rw) {
      return base::Fail(apperr::Error(apperr::RegisterConnectFailed,
                                      "cannot open serial port " + com.Port + ": " + rw.error().Text(), rw.error())
                            .With("target", com.Port));
    }
    return Link{*rw, com.Port};
  }
  if (rc.Type == "tcp") {
    std::string target = rc.TCP.Host + ":" + std::to_string(rc.TCP.Port);
    // Both ctx and dialTimeout are passed to this attempt; the serial open above takes neither.
    auto rw = wire::DialTCP(ctx, rc.TCP.Host, static_cast<int>(rc.TCP.Port), dialTimeout);
    if (!rw) {
      return base::Fail(apperr::Error(apperr::RegisterConnectFailed,
                                      "cannot reach the cash register at " + target + ": " + rw.error().Text(),
                                      rw.error())
                            .With("target", target));
    }
    return Link{*rw, target};
  }
  return base::Fail(apperr::Error(apperr::InvalidPayload, "unknown cash register type: " + rc.Type));
}

base::Result<void> FiscalExecutor::Execute(const base::Context& ctx, std::string_view protocol,
                                           const std::vector<std::string>& lines, const BeforeLastLine& beforeLast) {
  // Tested before dialling, so an empty request never touches the device.
  if (lines.empty()) return base::Fail(apperr::Error(apperr::InvalidPayload, "no commands to execute"));
  auto link = dial(ctx);
  if (!link) return base::Fail(link.error());
  StreamCloser transport{link->RW};

  auto rejected = [&](const base::Error& cause) {
    return base::Fail(apperr::Error(apperr::RegisterDeviceError,
                                    "cash register rejected the transaction: " + cause.Text(), cause)
                          .With("target", link->Target));
  };
  // The protocol is looked at only once the link is open, so an unreachable register is reported
  // ahead of a missing protocol.
  if (protocol.empty()) return base::Fail(apperr::Error(apperr::RegisterNotConnected, kNotConfigured));
  if (protocol == "elzab") {
    // Working on a copy keeps this call's hook out of the member options. The hook refers to
    // locals by reference, which holds because conn is declared after them and is destroyed first.
    wire::ezlab::Options opts = ElzabOptions;
    // The hook's own failure is the caller's error, not the register's.
    std::optional<base::Error> hookFailed;
    if (beforeLast) {
      opts.BeforeLast = [&]() -> base::Result<void> {
        auto r = beforeLast();
        if (!r) hookFailed = r.error();
        return r;
      };
    }
    auto conn = wire::ezlab::Conn::NewConn(link->RW, log_, std::move(opts));
    ConnCloser<wire::ezlab::Conn> closeConn{*conn};
    if (auto r = conn->SendAll(ctx, lines); !r) {
      // Without this test a hook error would be wrapped as RegisterDeviceError, hiding its own
      // code from the window.
      if (hookFailed) return base::Fail(*hookFailed);
      return rejected(r.error());
    }
    return {};
  }
  if (protocol == "postnet") {
    // The wait precedes the pacing guard, so an operation that gives up here sends nothing and
    // leaves the idle time as it was.
    if (auto w = awaitPostnetTurn(ctx); !w) return rejected(w.error());
    auto conn = wire::postnet::Conn::NewConn(link->RW, log_, PostnetOptions);
    OnExit paced{[this] { postnetDone(); }};
    ConnCloser<wire::postnet::Conn> closeConn{*conn};
    if (auto r = conn->SendAll(ctx, lines); !r) return rejected(r.error());
    return {};
  }
  return base::Fail(UnknownProtocol(protocol));
}

base::Result<fiscal::Status> FiscalExecutor::TestConnection(const base::Context& ctx, std::string_view protocol) {
  auto link = dial(ctx);
  if (!link) return base::Fail(link.error());
  StreamCloser transport{link->RW};

  if (protocol.empty()) return base::Fail(apperr::Error(apperr::RegisterNotConnected, kNotConfigured));
  if (protocol == "elzab") {
    auto conn = wire::ezlab::Conn::NewConn(link->RW, log_, ElzabOptions);
    ConnCloser<wire::ezlab::Conn> closeConn{*conn};
    auto resp = conn->Query(ctx, "st\t");
    if (!resp) {
      return base::Fail(apperr::Error(apperr::RegisterTimeout,
                                      "cash register did not answer status query: " + resp.error().Text(),
                                      resp.error())
                            .With("target", link->Target));
    }
    // An empty status or "SA" goes on to the parser; any other value becomes the error, and
    // "detail" carries it for translation.
    if (!resp->Status.empty() && resp->Status != "SA") {
      return base::Fail(apperr::Error(apperr::RegisterDeviceError, "cash register reported status " + resp->Status)
                            .With("detail", resp->Status));
    }
    return parseElzabStatus(resp->Data);
  }
  if (protocol == "postnet") {
    if (auto w = awaitPostnetTurn(ctx); !w) {
      return base::Fail(apperr::Error(apperr::RegisterConnectFailed,
                                      "could not talk to cash register: " + w.error().Text(), w.error())
                            .With("target", link->Target));
    }
    auto conn = wire::postnet::Conn::NewConn(link->RW, log_, PostnetOptions);
    OnExit paced{[this] { postnetDone(); }};
    ConnCloser<wire::postnet::Conn> closeConn{*conn};
    if (auto r = conn->SendAll(ctx, {"prncancel\t"}); !r) {
      return base::Fail(apperr::Error(apperr::RegisterConnectFailed,
                                      "could not talk to cash register: " + r.error().Text(), r.error())
                            .With("target", link->Target));
    }
    // Posnet lines are not acknowledged, so Online here means that the command was sent without
    // error, and the other flags keep their defaults.
    fiscal::Status s;
    s.Online = true;
    return s;
  }
  return base::Fail(UnknownProtocol(protocol));
}

// Trims surrounding whitespace and reads the rest as one base-16 number. For example, "0A" is 10,
// that is 2 + 8, which sets ReceiptOpen and PaperNearEnd. Online is true even for unreadable data,
// because a reply did arrive.
fiscal::Status parseElzabStatus(std::string_view data) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!data.empty() && isSpace(data.front())) data.remove_prefix(1);
  while (!data.empty() && isSpace(data.back())) data.remove_suffix(1);
  uint32_t bits = 0;
  auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), bits, 16);
  // Requiring the parse to stop at the very end refuses partial numbers: "1G" would otherwise
  // count as 1. A value beyond 32 bits, such as "100000000", fails through ec. The empty test must
  // stay ahead of front(), which is undefined on an empty view.
  if (data.empty() || ec != std::errc() || end != data.data() + data.size() || data.front() == '+' ||
      data.front() == '-') {
    bits = 0;
  }
  fiscal::Status s;
  s.Online = true;
  s.FiscalMode = (bits & 1) != 0;
  s.ReceiptOpen = (bits & 2) != 0;
  s.PaperEnd = (bits & 4) != 0;
  s.PaperNearEnd = (bits & 8) != 0;
  s.Error = (bits & 16) != 0;
  return s;
}

}  // namespace qm::app
