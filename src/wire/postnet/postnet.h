// The Posnet link: each command line travels in a checksummed frame, 500 ms after the previous one. The
// register's answers are logged, never awaited: a command counts as done once it is written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "wire/stream.h"

namespace qm::wire::postnet {

inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;

// CRC-16/XMODEM of data as four upper-case hexadecimal digits.
std::string CRC16(std::string_view data);

// STX, line, "#", CRC16 of line, ETX.
std::string Encode(std::string_view line);

// Bytes as two lower-case hexadecimal digits each, separated by blanks.
std::string hex(std::string_view data);

// Bytes as text for the log: STX as "[STX]", ETX as "[ETX]", other bytes outside 32..126 as ".".
std::string printable(std::string_view data);

struct Options {
  // Pause after every line but the last.
  std::chrono::milliseconds Pause{500};
  // Called after each pause has run its full length, with the position (from 1) of the line it followed.
  std::function<void(int)> OnPause;
};

// One link over one stream, for one task or one register test. One task sends at a time; Close may come from
// any task.
class Conn {
 public:
  // Starts the draining task at once. Without a logger, the process-wide default is used.
  static std::unique_ptr<Conn> NewConn(std::shared_ptr<Stream> rw, std::optional<logging::Logger> log = std::nullopt,
                                       Options opts = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes the lines in order, pausing between them; no error when every frame was written. Returns right
  // after the last write.
  base::Result<void> SendAll(const base::Context& ctx, const std::vector<std::string>& lines);

  // Ends a pause in progress with "postnet: connection closed" and closes the stream, once: the first call
  // returns the stream's close error, later ones no error. Waits for the draining task to end.
  base::Result<void> Close();

 private:
  Conn(std::shared_ptr<Stream> rw, logging::Logger log, Options opts);
  void drain();
  bool closed();

  std::shared_ptr<Stream> rw_;
  logging::Logger log_;
  Options opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool ended_ = false;  // the device stream ended: the register hung up

  std::once_flag closeOnce_;
  std::thread drainer_;
};

}  // namespace qm::wire::postnet
