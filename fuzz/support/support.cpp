/*
 * Supplies the fuzz targets with their fixtures and with the check that receipt lines survive
 * framing. The logger and the folder are made on first use and shared by later inputs in the
 * process, so files left by one input stay until they are removed, as Fresh does. In
 * ScriptedStream one mutex covers the changing state: Write moves the next scripted reply into the
 * readable text and wakes a waiting Read, and Close wakes it to fail. CheckFrameSafe encodes each
 * line and tests the frame; a broken property ends in Fail, which aborts.
 */
#include "support/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qm::fuzz {

namespace fs = std::filesystem;

const logging::Logger& QuietLogger() {
  static const logging::Logger log(
      std::make_shared<logging::TextHandler>(::open("/dev/null", O_WRONLY | O_CLOEXEC), logging::Level::Info));
  return log;
}

void Fail(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "\nPROPERTY FAILED: %.*s\n%.*s\n", static_cast<int>(property.size()), property.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

PrivateDir& PrivateDir::Get() {
  static PrivateDir dir;
  return dir;
}

PrivateDir::PrivateDir() {
  std::string tmpl = "/dev/shm/qm-fuzz-XXXXXX";
  // mkdtemp writes the final name over the X's, so the template must be a writable string.
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("private folder", "mkdtemp under /dev/shm failed");
  path_ = tmpl;
}

PrivateDir::~PrivateDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void PrivateDir::Fresh() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path_, ec)) fs::remove_all(e.path(), ec);
}

std::vector<std::string> PrivateDir::Names() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path_, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The write limit is the number of replies in both modes: three replies allow three writes, and
// the fourth fails.
ScriptedStream::ScriptedStream(std::vector<std::string> replies, bool flood) : writes_(replies.size()) {
  if (flood) {
    for (auto& r : replies) readable_ += r;
  } else {
    replies_.assign(replies.begin(), replies.end());
  }
}

// Hands out at most buf.size() bytes and keeps the rest: 10 readable bytes read through a 4-byte
// buffer come as 4, 4 and 2. After Close it fails even when bytes are left.
base::Result<size_t> ScriptedStream::Read(std::span<char> buf) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !readable_.empty(); });
  if (closed_) return base::Fail(wire::ErrClosed());
  size_t n = std::min(buf.size(), readable_.size());
  std::copy_n(readable_.begin(), n, buf.begin());
  readable_.erase(0, n);
  return n;
}

base::Result<void> ScriptedStream::Write(std::string_view data) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return base::Fail(wire::ErrClosed());
  if (written_.size() == writes_) return base::Fail("device gone");
  written_.emplace_back(data);
  if (!replies_.empty()) {
    readable_ += replies_.front();
    replies_.pop_front();
    cv_.notify_all();
  }
  return {};
}

base::Result<void> ScriptedStream::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
  return {};
}

std::vector<std::string> ScriptedStream::Written() const {
  std::lock_guard<std::mutex> g(mu_);
  return written_;
}

// n separators give n + 1 pieces: "a,b," split at "," gives "a", "b" and "", and empty data gives
// one empty piece. sep must not be empty, or it would match at the front forever.
std::vector<std::string> SplitOn(std::string_view data, std::string_view sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = data.find(sep);
    out.emplace_back(data.substr(0, at));
    if (at == std::string_view::npos) return out;
    data.remove_prefix(at + sep.size());
  }
}

}  // namespace qm::fuzz

#include "fiscal/elzab/elzab.h"
#include "wire/charset.h"
#include "wire/ezlab/ezlab.h"
#include "wire/postnet/postnet.h"

namespace qm::fuzz {

void CheckFrameSafe(std::string_view protocol, const std::vector<std::string>& lines) {
  const bool elzab = protocol == "elzab";
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    // The marker comes off first, so its bytes are neither held to the character rule nor framed.
    if (elzab && line.starts_with(fiscal::elzab::IgnorablePrefix)) line.remove_prefix(fiscal::elzab::IgnorablePrefix.size());
    for (unsigned char c : line) {
      bool separator = elzab ? (c == 0x1D || c == 0x1E) : c == '\t';
      Check((c >= 0x20 && c <= 0x7E) || separator, "receipt line is printable ASCII with its separators",
            [&] { return wire::ezlab::toHex(line); });
      if (!elzab) Check(c != '#', "a Posnet line holds no '#'", line);
    }
    auto w = wire::ToWindows1250(line);
    Check(w && *w == line, "Windows-1250 leaves a receipt line unchanged", line);
    if (elzab) {
      std::string frame = wire::ezlab::Encode(static_cast<int>(k) + 1, line);
      auto ex = wire::ezlab::ExtractFrame(frame);
      Check(ex.frame && *ex.frame == frame && ex.rest.empty(), "an ELZAB frame is cut whole",
            [&] { return wire::ezlab::toHex(frame); });
      auto d = wire::ezlab::Decode(frame);
      Check(d && d->CommandID == std::to_string(k + 1) && d->Status.empty() && d->Data == line && d->CRCValid,
            "an ELZAB frame decodes to its id and line", [&] { return wire::ezlab::toHex(frame); });
    } else {
      Check(line.ends_with('\t'), "a Posnet line ends with TAB", line);
      // The '#' must sit six bytes from the end: itself, four checksum bytes and the ETX. As find
      // gives the first match, an earlier '#' or ETX in the line would fail the check.
      std::string frame = wire::postnet::Encode(line);
      // The register reads the payload up to the "#" before the checksum.
      Check(frame.find('#') == frame.size() - 6 && frame.find(wire::postnet::ETX) == frame.size() - 1 &&
                frame.rfind(wire::postnet::STX) == 0,
            "a Posnet frame has one STX, one '#' and one ETX", [&] { return wire::postnet::hex(frame); });
    }
  }
}

}  // namespace qm::fuzz
