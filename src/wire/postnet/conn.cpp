/*
 * Sends command lines one way while a second thread keeps reading the stream. SendAll converts,
 * frames and writes each line on the caller's thread; drain logs what the register sends and notes
 * in ended_ when reading fails. The two threads and Close share closed_ and ended_ under mu_, and
 * cv_ cuts a pause short when either changes.
 */
#include <array>

#include <fmt/format.h>

#include "wire/charset.h"
#include "wire/postnet/postnet.h"
#include "wire/wait.h"

namespace qm::wire::postnet {

using base::Clock;

std::unique_ptr<Conn> Conn::NewConn(std::shared_ptr<Stream> rw, std::optional<logging::Logger> log, Options opts) {
  std::unique_ptr<Conn> c(new Conn(std::move(rw), log ? *log : logging::Default(), std::move(opts)));
  // The thread starts once the object is complete, and its bare pointer stays valid because the
  // destructor joins it through Close.
  c->drainer_ = std::thread([p = c.get()] { p->drain(); });
  return c;
}

Conn::Conn(std::shared_ptr<Stream> rw, logging::Logger log, Options opts)
    : rw_(std::move(rw)), log_(log.With("component", "postnet")), opts_(std::move(opts)) {}

Conn::~Conn() { (void)Close(); }

bool Conn::closed() {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

base::Result<void> Conn::Close() {
  base::Result<void> result;
  // The order matters: closed_ is set first so that drain does not log this close as a hang-up,
  // and the stream is closed before the join because drain may be blocked in Read.
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    result = rw_->Close();
    if (drainer_.joinable()) drainer_.join();
  });
  return result;
}

void Conn::drain() {
  std::array<char, 1024> buf;
  for (;;) {
    auto n = rw_->Read(buf);
    if (!n) {
      if (!closed()) log_.Info("device stream closed", {{"error", n.error()}});
      {
        std::lock_guard<std::mutex> g(mu_);
        ended_ = true;
      }
      cv_.notify_all();
      return;
    }
    if (closed()) return;  // answers after Close are not logged
    std::string_view got(buf.data(), *n);
    log_.Info("device response", {{"bytes", *n}, {"hex", hex(got)}, {"text", printable(got)}});
  }
}

base::Result<void> Conn::SendAll(const base::Context& ctx, const std::vector<std::string>& lines) {
  const int count = static_cast<int>(lines.size());
  for (int i = 1; i <= count; ++i) {
    const std::string& line = lines[static_cast<size_t>(i - 1)];
    // Nothing goes out for a task that has already ended.
    if (auto err = ctx.Err()) return base::Fail(*err);
    // The register does not acknowledge lines: writes into a connection it has hung up on would still
    // succeed, and a receipt it never printed would count as done.
    {
      // The number in the error is that of the first command not written; the ones before it went
      // out.
      std::lock_guard<std::mutex> g(mu_);
      if (ended_) return base::Fail(fmt::format("postnet: the register closed the connection before command {}", i));
    }
    auto bytes = ToWindows1250(line);
    if (!bytes) return base::Fail(base::Error::Wrapf(bytes.error(), "postnet: encode command {}", i));
    // The checksum covers the bytes as the register receives them.
    std::string frame = Encode(*bytes);
    log_.Info("sending command",
              {{"index", i}, {"of", count}, {"command", line}, {"bytes", frame.size()}, {"hex", hex(frame)}});
    if (auto w = rw_->Write(frame); !w) {
      return base::Fail(base::Error::Wrapf(w.error(), "postnet: write command {}", i));
    }
    if (i == count) break;
    std::unique_lock<std::mutex> lk(mu_);
    WaitUntil(ctx, lk, cv_, Clock::now() + opts_.Pause, [&] { return closed_ || ended_; });
    if (closed_) return base::Fail("postnet: connection closed");
    // OnPause runs without mu_, so a slow callback holds up neither drain nor Close.
    lk.unlock();
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (opts_.OnPause) opts_.OnPause(i);
  }
  return {};
}

}  // namespace qm::wire::postnet
