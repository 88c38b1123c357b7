// What the fuzz targets share: a logger that formats every record and writes it nowhere, a failed property
// that ends the run as a crash, a private folder on a memory file system, and a byte stream whose replies
// the fuzz input scripts.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "wire/stream.h"

namespace qm::fuzz {

// A logger at Info level whose records are formatted in full (outside bytes go through the log's quoting)
// and then dropped.
const logging::Logger& QuietLogger();

// Ends the run as a crash when a property does not hold; libFuzzer keeps the input.
[[noreturn]] void Fail(std::string_view property, std::string_view detail);
inline void Check(bool ok, std::string_view property, std::string_view detail = {}) {
  if (!ok) Fail(property, detail);
}
// The same with a detail that is only worked out when the property does not hold.
template <typename F>
  requires std::invocable<F>
void Check(bool ok, std::string_view property, F detail) {
  if (!ok) Fail(property, detail());
}

// A folder of this process under /dev/shm (a memory file system, so that file work stays fast), removed
// when the process ends. Each call to Fresh empties it.
class PrivateDir {
 public:
  static PrivateDir& Get();
  const std::string& Path() const { return path_; }
  void Fresh();
  std::vector<std::string> Names() const;  // the entries' names, sorted

 private:
  PrivateDir();
  ~PrivateDir();
  std::string path_;
};

// A device whose replies are scripted: after each Write, the next scripted chunk becomes readable; with
// `flood`, every chunk is readable from the start (a register that talks on its own). There are as many
// successful writes as chunks: a later Write fails, as when the device has gone, so that a run never waits
// for a reply that cannot come. Reads block until bytes are readable or the stream is closed.
class ScriptedStream final : public wire::Stream {
 public:
  ScriptedStream(std::vector<std::string> replies, bool flood);
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Close() override;
  std::vector<std::string> Written() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> replies_;  // still scripted
  std::string readable_;
  std::vector<std::string> written_;
  size_t writes_;  // how many writes succeed
  bool closed_ = false;
};

// Splits data at each occurrence of sep (which does not appear in the pieces).
std::vector<std::string> SplitOn(std::string_view data, std::string_view sep);

}  // namespace qm::fuzz

namespace qm::fuzz {

// The receipt lines of `protocol` ("elzab" or "postnet") are safe to frame: printable ASCII and only the
// protocol's own separators (ELZAB GS and RS, Posnet TAB), never a byte the framing reads (STX, ETX, FS,
// the Posnet "#"), unchanged by the Windows-1250 conversion, and each frame comes back whole and equal
// from the receiving side's framing.
void CheckFrameSafe(std::string_view protocol, const std::vector<std::string>& lines);

}  // namespace qm::fuzz
