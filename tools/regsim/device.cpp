/*
 * Simulates a fiscal register that speaks either the Elzab or the Posnet protocol. Serve cuts the
 * incoming bytes into frames, answer checks each frame and applies the configured misbehaviour,
 * and Register keeps the receipt state and writes what happened to the journal. Receipts follow
 * one cycle in both protocols: open, add lines, then close or cancel. The journal goes to standard
 * output and an optional file, and diagnostics go to standard error, so the two never mix.
 */
#include "device.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"
#include "wire/ezlab/ezlab.h"
#include "wire/postnet/postnet.h"

namespace qm::regsim {

namespace {

constexpr size_t kMaxBuffer = 64 * 1024;
constexpr char RS = 0x1E;
// Gap between the pieces of a split reply, so that they arrive in separate reads.
constexpr auto kPieceGap = std::chrono::milliseconds(40);

// Repeats after short writes and interrupted calls until all of s is out. On any other error the
// rest is dropped without a report.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  writeAll(STDERR_FILENO, "qm-regsim: " + fmt::format(f, std::forward<Args>(args)...) + "\n");
}

// Keeps empty pieces and returns at least one, even for empty input, so callers may use element 0
// without a check. "a\t\tb" split at tabs gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view stripPrefix(std::string_view s, std::string_view p) {
  if (s.starts_with(p)) s.remove_prefix(p.size());
  return s;
}

// Whole grosze as złoty with two decimals: 5198 gives "51.98".
std::string zloty(std::string_view grosze) {
  long long v = 0;
  auto [ptr, ec] = std::from_chars(grosze.data(), grosze.data() + grosze.size(), v);
  // Text that is not wholly a number is shown with a question mark: "12a" gives "?12a" and an
  // empty field gives "?".
  if (ec != std::errc() || ptr != grosze.data() + grosze.size()) return fmt::format("?{}", grosze);
  // Negated as unsigned, because the smallest long long has no positive counterpart. -5 gives
  // "-0.05".
  unsigned long long a = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  return fmt::format("{}{}.{:02}", v < 0 ? "-" : "", a / 100, a % 100);
}

bool matches(const std::vector<std::string>& prefixes, std::string_view command) {
  for (const auto& p : prefixes) {
    if (command.starts_with(p)) return true;
  }
  return false;
}

std::optional<std::string> refusal(const Behaviour& b, std::string_view command) {
  for (const auto& [prefix, status] : b.refuse) {
    if (command.starts_with(prefix)) return status;
  }
  return std::nullopt;
}

// Replaces the four checksum digits before the final ETX with other valid ones.
void corruptChecksum(std::string& frame) {
  // Five bytes are the four digits and the ETX.
  if (frame.size() < 5) return;
  std::string_view digits(frame.data() + frame.size() - 5, 4);
  unsigned v = 0;
  std::from_chars(digits.data(), digits.data() + 4, v, 16);
  // XOR with a non-zero constant changes every value, so the result can never equal the right
  // checksum: "1234" becomes "486E".
  frame.replace(frame.size() - 5, 4, fmt::format("{:04X}", (v ^ 0x5A5Au) & 0xFFFFu));
}

std::string posnetError(std::string_view command, std::string_view code) {
  return wire::postnet::Encode(fmt::format("ERR\tcm{}\t?e{}\t", command, code));
}

// The reply to one frame, or nothing when the register stays silent.
std::optional<std::string> answer(Protocol p, const std::string& frame, Register& reg, const Behaviour& b) {
  // The order of the checks matters in both branches. A frame with a wrong checksum is answered
  // with an error before any behaviour applies, and silent or refused commands never reach the
  // register, so its state stays as it was. The reply's checksum is spoiled last, when the
  // register may already have carried out the command; the agent then cannot tell from the reply
  // that it worked.
  if (p == Protocol::Elzab) {
    auto d = wire::ezlab::Decode(frame);
    if (!d) {
      logf("elzab: undecodable frame {}: {}", wire::ezlab::toHex(frame), d.error().Text());
      return std::nullopt;
    }
    const std::string& cmd = d->Data;
    if (!d->CRCValid) {
      logf("elzab: id {} {}: bad checksum {}", d->CommandID, base::Quote(cmd), d->CRC);
      return wire::ezlab::EncodeReply(d->CommandID, "CRC", "");
    }
    if (matches(b.silent, cmd)) {
      logf("elzab: id {} {}: not answered", d->CommandID, base::Quote(cmd));
      return std::nullopt;
    }
    std::string reply;
    if (auto status = refusal(b, cmd)) {
      logf("elzab: id {} {}: refused with {}", d->CommandID, base::Quote(cmd), *status);
      reply = wire::ezlab::EncodeReply(d->CommandID, *status, "");
    } else {
      Register::Answer a = reg.Elzab(cmd);
      logf("elzab: id {} {}: {}", d->CommandID, base::Quote(cmd), a.status);
      reply = wire::ezlab::EncodeReply(d->CommandID, a.status, a.data);
    }
    if (matches(b.badCRC, cmd)) corruptChecksum(reply);
    return reply;
  }

  // Posnet: STX, command, "#", four checksum digits, ETX.
  std::string_view inner(frame.data() + 1, frame.size() - 2);
  // Needs at least "#" and four digits, with the "#" exactly five characters from the end.
  if (inner.size() < 5 || inner[inner.size() - 5] != '#') {
    logf("posnet: undecodable frame {}", wire::postnet::hex(frame));
    return std::nullopt;
  }
  std::string_view cmd = inner.substr(0, inner.size() - 5);
  std::string_view crc = inner.substr(inner.size() - 4);
  // The command name is the text before the first tab, or all of it if there is none; error
  // replies repeat it.
  std::string name(cmd.substr(0, cmd.find('\t')));
  if (crc != wire::postnet::CRC16(cmd)) {
    logf("posnet: {}: bad checksum {}", base::Quote(cmd), crc);
    return posnetError(name, "crc");
  }
  if (matches(b.silent, cmd)) {
    logf("posnet: {}: not answered", base::Quote(cmd));
    return std::nullopt;
  }
  std::string reply;
  if (auto status = refusal(b, cmd)) {
    logf("posnet: {}: refused with {}", base::Quote(cmd), *status);
    reply = posnetError(name, *status);
  } else {
    Register::Answer a = reg.Posnet(cmd);
    logf("posnet: {}: {}", base::Quote(cmd), a.ok ? "ok" : a.status);
    reply = a.ok ? wire::postnet::Encode(name + "\t") : posnetError(name, a.status);
  }
  if (matches(b.badCRC, cmd)) corruptChecksum(reply);
  return reply;
}

}  // namespace

// The lock and the newline joined on beforehand keep lines from different threads whole and in the
// same order in both outputs.
void Journal::Write(const std::string& line) {
  std::string l = line + "\n";
  std::lock_guard<std::mutex> g(mu_);
  // The file first: a reader that saw the line on standard output finds it in the file.
  if (fileFd_ >= 0) writeAll(fileFd_, l);
  writeAll(STDOUT_FILENO, l);
}

// Reads receipt_, so the caller must hold the register's mutex, as Elzab and Posnet do.
void Register::note(const std::string& event) { journal_.Write(fmt::format("receipt {} {}", receipt_, event)); }

// Handles one command under the lock, so the state check and the change it leads to cannot be
// split by another connection. The refusals are E2 for opening while a receipt is open, E3 for a
// line or close without one, and E9 for an unknown command.
Register::Answer Register::Elzab(std::string_view command) {
  const Answer accepted{true, "SA", ""};
  std::lock_guard<std::mutex> g(mu_);
  // The status is hexadecimal, with bit 1 set while a receipt is open: a configured 0x10 is
  // reported as "12" then. It is handled first because this command is separated by a tab, not by
  // GS.
  if (command.starts_with("st\t")) return {true, "SA", fmt::format("{:X}", b_.status | (open_ ? 2u : 0u))};
  std::string_view code = command.substr(0, command.find(wire::ezlab::GS));
  std::string_view params = code.size() < command.size() ? command.substr(code.size() + 1) : std::string_view{};

  if (code == "LDO") {
    journal_.Write("drawer opened");
    return accepted;
  }
  if (code == "LOR") {
    if (open_) return {false, "E2", ""};
    open_ = true;
    ++receipt_;
    note("opened");
    return accepted;
  }
  // Cancelling is accepted even when nothing is open, but only a real cancellation is journalled.
  // receipt_ is not turned back, so a cancelled receipt keeps its number.
  if (code == "LCL" && params == "RB") {
    if (open_) note("cancelled");
    open_ = false;
    return accepted;
  }
  if (code == "LIT" || code == "LAL" || (code == "LCL" && params.starts_with("RA"))) {
    if (!open_) return {false, "E3", ""};
  } else {
    return {false, "E9", ""};
  }
  if (code == "LIT") {
    std::map<char, std::string_view> f;
    for (auto field : split(stripPrefix(params, "G"), RS)) {
      // The first character of a field is its key and the rest its value; a repeated key
      // overwrites the earlier one. Keys that were not sent come out empty below.
      if (!field.empty()) f[field[0]] = field.substr(1);
    }
    note(fmt::format("{} {} vat={} qty={} price={} total={}", f['A'] == "Dostawa" ? "delivery" : "sale",
                     base::Quote(f['A']), f['B'], f['C'], f['D'], f['E']));
  } else if (code == "LAL") {
    // The agent writes "QAA<label>" and then "BAA<number>" for the order number but "BA<text>" for other
    // texts ("BAAllegro"); the journal shows them as read that way.
    auto fields = split(params, RS);
    std::string_view label = stripPrefix(fields[0], "QAA");
    std::string_view value = fields.size() > 1 ? fields[1] : std::string_view{};
    // The label decides which prefix is removed: "BAA1234" under NUMER gives "1234", while
    // "BAAllegro" under another label must lose only "BA" to give "Allegro".
    if (label == "NUMER") {
      note(fmt::format("number {}", stripPrefix(value, "BAA")));
    } else {
      note(fmt::format("note {} {}", base::Quote(label), base::Quote(stripPrefix(value, "BA"))));
    }
  } else {
    // The check above left only parameters that start with "RA", so skipping two characters is in
    // range. The amount is journalled as sent, unlike Posnet's, which is converted from grosze.
    note(fmt::format("total {}", params.substr(2)));
    note("closed");
    open_ = false;
  }
  return accepted;
}

// The Posnet counterpart of Elzab, working on the same open_ and receipt_. Refusal codes are "2"
// for a receipt already open, "3" for none open and "9" for an unknown name.
Register::Answer Register::Posnet(std::string_view command) {
  const Answer accepted{true, "", ""};
  std::lock_guard<std::mutex> g(mu_);
  auto parts = split(command, '\t');
  std::string_view name = parts[0];
  std::map<std::string, std::string_view> f;
  for (size_t i = 1; i < parts.size(); ++i) {
    // A field is a two-character key followed by its value. Shorter pieces are skipped, among them
    // the empty one after a trailing tab.
    if (parts[i].size() >= 2) f[std::string(parts[i].substr(0, 2))] = parts[i].substr(2);
  }
  if (name == "prncancel") {
    if (open_) note("cancelled");
    open_ = false;
    return accepted;
  }
  if (name == "trinit") {
    if (open_) return {false, "2", ""};
    open_ = true;
    ++receipt_;
    note("opened");
    return accepted;
  }
  if (name != "trline" && name != "trend") return {false, "9", ""};
  if (!open_) return {false, "3", ""};
  if (name == "trline") {
    // A line without "il" counts as a quantity of one.
    std::string_view qty = f.contains("il") ? f["il"] : "1";
    note(fmt::format("{} {} vat=vt{} qty={} price={}", f["na"] == "Dostawa" ? "delivery" : "sale",
                     base::Quote(f["na"]), f["vt"], qty, zloty(f["pr"])));
  } else {
    note(fmt::format("total {}", zloty(f["to"])));
    note("closed");
    open_ = false;
  }
  return accepted;
}

// Serves one connection until reading or writing fails, a sleep is cut short or closeAfter is
// reached. A read may hold part of a frame or several frames, so bytes gather in buf and the inner
// loop takes out every complete frame before reading again.
void Serve(const base::Context& ctx, Protocol p, wire::Stream& s, Register& reg, const Behaviour& b) {
  std::array<char, 4096> chunk;
  std::string buf;
  int frames = 0;
  for (;;) {
    auto n = s.Read(chunk);
    if (!n) return;
    buf.append(chunk.data(), *n);
    for (;;) {
      auto ex = wire::ezlab::ExtractFrame(buf);
      if (!ex.frame) {
        buf = std::string(ex.rest);
        break;
      }
      // Copied before buf is replaced, so the frame does not depend on the old buffer.
      std::string frame(*ex.frame);
      buf = std::string(ex.rest);
      // Counts frames over the whole connection. With closeAfter 3, two frames are processed
      // normally and the third closes the connection without reaching the register.
      if (b.closeAfter > 0 && ++frames >= b.closeAfter) {
        logf("closing the connection on frame {}", frames);
        (void)s.Close();
        return;
      }
      auto reply = answer(p, frame, reg, b);
      if (!reply) continue;
      if (b.delay.count() > 0 && ctx.Sleep(b.delay)) return;
      size_t pieces = static_cast<size_t>(std::max(1, b.split));
      // Rounded up, so there are never more pieces than asked for: 10 bytes in 3 pieces go out as
      // 4, 4 and 2. A split larger than the reply sends single bytes.
      size_t step = (reply->size() + pieces - 1) / pieces;
      for (size_t off = 0; off < reply->size(); off += step) {
        if (off > 0 && ctx.Sleep(kPieceGap)) return;
        if (!s.Write(std::string_view(*reply).substr(off, step))) return;
      }
    }
    // Complete frames are gone by now, so only an unfinished one can be this long. Dropping it
    // keeps a sender that never ends its frame from growing the buffer without limit.
    if (buf.size() > kMaxBuffer) {
      logf("unfinished frame of {} bytes dropped", buf.size());
      buf.clear();
    }
  }
}

}  // namespace qm::regsim
