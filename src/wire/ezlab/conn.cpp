/*
 * Sends commands to the register one at a time and waits for each reply. A reader thread cuts
 * frames out of the stream and leaves a reply in reply_ under mu_, where sendOne picks it up after
 * a signal on cv_. There is one reply slot and commandID_ is used without the lock, so SendAll and
 * Query calls on one Conn must not overlap. Close ends both sides: it wakes the waiting command
 * and joins the reader.
 */
#include <array>

#include "base/quote.h"
#include "wire/charset.h"
#include "wire/ezlab/ezlab.h"
#include "wire/wait.h"

namespace qm::wire::ezlab {

using base::Clock;

const base::Error& ErrGarbledReply() {
  static const base::Error e("the register's reply did not check out");
  return e;
}

// Goes with a reply time-out only when the reader had already seen the stream end; a silent but
// connected device gives the plain time-out.
const base::Error& ErrHungUp() {
  static const base::Error e("the register hung up");
  return e;
}

std::unique_ptr<Conn> Conn::NewConn(std::shared_ptr<Stream> rw, std::optional<logging::Logger> log, Options opts) {
  std::unique_ptr<Conn> c(new Conn(std::move(rw), log ? *log : logging::Default(), std::move(opts)));
  // Started only once the object is complete. The thread holds a bare pointer to it, so it has to
  // be joined before the Conn is destroyed.
  c->reader_ = std::thread([p = c.get()] { p->readLoop(); });
  return c;
}

Conn::Conn(std::shared_ptr<Stream> rw, logging::Logger log, Options opts)
    : rw_(std::move(rw)), log_(log.With("component", "ezlab")), opts_(std::move(opts)) {}

Conn::~Conn() { (void)Close(); }

// Only the first call closes the stream and reports its result; later calls return success.
base::Result<void> Conn::Close() {
  base::Result<void> result;
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Set before the stream is closed, so that readLoop can tell this end from one caused by the
      // device and does not log it.
      closed_ = true;
    }
    cv_.notify_all();
    result = rw_->Close();
    // The closed stream ends the reader's Read.
    if (reader_.joinable()) reader_.join();
  });
  return result;
}

void Conn::readLoop() {
  std::array<char, 4096> chunk;
  std::string buf;
  for (;;) {
    auto n = rw_->Read(chunk);
    if (!n) {
      bool closed;
      {
        std::lock_guard<std::mutex> g(mu_);
        closed = closed_;
        ended_ = true;
      }
      // A waiting command is not woken: it runs into its reply time-out.
      if (!closed) log_.Info("device stream closed", {{"error", n.error()}});
      return;
    }
    buf.append(chunk.data(), *n);
    for (;;) {
      Extracted ex = ExtractFrame(buf);
      if (ex.frame) handleFrame(*ex.frame);
      // The frame is a view into buf too, so it is handled before this erase. With 10 bytes
      // buffered and a rest of 3, the first 7 go.
      buf.erase(0, buf.size() - ex.rest.size());  // rest is the tail of buf
      if (!ex.frame) break;
    }
    // A device that starts a frame and never ends it must not grow the buffer without limit.
    if (buf.size() > opts_.MaxBuffer) {
      log_.Error("receive buffer overflow, unfinished frame dropped", {{"bytes", buf.size()}});
      buf.clear();
    }
  }
}

void Conn::handleFrame(std::string_view frame) {
  auto r = Decode(frame);
  if (!r) {
    // The waiting command is not told, so it keeps waiting for another frame or its time-out.
    log_.Error("failed to decode frame", {{"hex", toHex(frame)}, {"error", r.error()}});
    return;
  }
  log_.Info("device reply", {{"id", r->CommandID},
                             {"status", r->Status},
                             {"data", r->Data},
                             {"crc_ok", r->CRCValid},
                             {"hex", toHex(frame)}});
  std::lock_guard<std::mutex> g(mu_);
  // Replies are not matched by id: the next one answers whichever command waits. Without a waiting
  // command, or when its reply is already in, the frame is dropped.
  if (waiting_ && !reply_) {
    // A reply with a bad checksum is delivered as well, which lets sendOne fail at once instead of
    // waiting out the time-out.
    reply_ = std::move(*r);
    cv_.notify_all();
  }
}

base::Result<Response> Conn::sendOne(const base::Context& ctx, std::string_view line) {
  // Nobody would wait for the answer of a command sent after the task has ended.
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto bytes = ToWindows1250(line);
  if (!bytes) return base::Fail(bytes.error());
  // The checksum covers the bytes as the register receives them.
  std::string frame = Encode(commandID_, *bytes);
  log_.Info("sending command",
            {{"id", commandID_}, {"command", std::string(line)}, {"bytes", frame.size()}, {"hex", toHex(frame)}});

  std::unique_lock<std::mutex> lk(mu_);
  // Set before the write, because the reply may arrive before Write returns and handleFrame drops
  // frames nobody waits for.
  waiting_ = true;
  reply_.reset();
  lk.unlock();
  // Must run with mu_ held.
  auto done = [&] {
    waiting_ = false;
    reply_.reset();
  };

  if (auto w = rw_->Write(frame); !w) {
    lk.lock();
    done();
    return base::Fail(base::Error::Wrap("write", w.error()));
  }
  // A number is used up only by a successful write; a line that fails conversion or writing leaves
  // it for the next command.
  ++commandID_;

  lk.lock();
  WaitUntil(ctx, lk, cv_, Clock::now() + opts_.ReplyTimeout, [&] { return reply_.has_value() || closed_; });
  std::optional<Response> reply = std::move(reply_);
  bool closed = closed_;
  bool ended = ended_;
  done();
  lk.unlock();

  // A reply that made it in counts even if the connection was closed or the context ended
  // meanwhile.
  if (reply) {
    if (!reply->CRCValid) {
      return base::Fail(base::Error(fmt::format("bad CRC in response (got {})", reply->CRC), ErrGarbledReply()));
    }
    return std::move(*reply);
  }
  if (closed) return base::Fail("connection closed");
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (ended) return base::Fail(base::Error("timeout waiting for response", ErrHungUp()));
  return base::Fail("timeout waiting for response");
}

// Stops at the first failure of a line without the ignorable prefix; an empty list succeeds
// without sending anything.
base::Result<void> Conn::SendAll(const base::Context& ctx, const std::vector<std::string>& lines) {
  commandID_ = 1;
  const int count = static_cast<int>(lines.size());
  for (int i = 1; i <= count; ++i) {
    std::string_view line = lines[static_cast<size_t>(i - 1)];
    bool ignorable = line.starts_with(IgnorablePrefix);
    if (ignorable) line.remove_prefix(IgnorablePrefix.size());

    if (i > 1) {
      std::unique_lock<std::mutex> lk(mu_);
      WaitUntil(ctx, lk, cv_, Clock::now() + opts_.Pause, [&] { return closed_; });
      if (closed_) return base::Fail("ezlab: connection closed");
      lk.unlock();
      if (auto err = ctx.Err()) return base::Fail(*err);
      if (opts_.OnPause) opts_.OnPause(i);
    }
    if (i == count && count > 1 && opts_.BeforeLast) {
      {
        std::lock_guard<std::mutex> g(mu_);
        // Checked first so that BeforeLast does not run when the device has already hung up. With
        // three lines this happens once, after the pause before the third.
        if (ended_) return base::Failf("ezlab: command {} ({}): connection closed by the device", i, base::Quote(line));
      }
      // Its failure ends the run even when the last line is ignorable.
      if (auto r = opts_.BeforeLast(); !r) return base::Fail(r.error());
    }

    auto r = sendOne(ctx, line);
    if (!r) {
      if (ignorable) {
        log_.Info("command failed, ignored per prefix",
                  {{"index", i}, {"command", std::string(line)}, {"error", r.error()}});
        // The prefix covers whatever sendOne reports, time-outs included, as well as a rejecting
        // status further down.
        continue;
      }
      return base::Fail(base::Error::Wrapf(r.error(), "ezlab: command {} ({})", i, base::Quote(line)));
    }
    if (r->IsSuccess()) {
      log_.Info("command ok", {{"index", i}, {"of", count}, {"command", std::string(line)}, {"data", r->Data}});
      continue;
    }
    if (ignorable) {
      log_.Info("device rejected command, ignored per prefix",
                {{"index", i}, {"command", std::string(line)}, {"status", r->Status}});
      continue;
    }
    return base::Failf("ezlab: command {} ({}) rejected with status {}", i, base::Quote(line), base::Quote(r->Status));
  }
  return {};
}

// Hands back the reply whatever its status; unlike SendAll, it does not turn a rejection into an
// error.
base::Result<Response> Conn::Query(const base::Context& ctx, std::string_view line) {
  commandID_ = 1;
  return sendOne(ctx, line);
}

}  // namespace qm::wire::ezlab
