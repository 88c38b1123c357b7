// The ELZAB link: each command line travels in a numbered, checksummed frame; the register answers each
// with one reply frame, which the link checks before the next command goes out 300 ms later.
//   auto link = ezlab::NewConn(stream, log);
//   auto err = link->SendAll(ctx, lines);   // or link->Query(ctx, "st\t")
//   link->Close();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "wire/stream.h"

namespace qm::wire::ezlab {

inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;
inline constexpr char FS = 0x1C;  // field separator
inline constexpr char GS = 0x1D;  // group separator

// A line starting with this is sent without it, and its failure or refusal does not stop the list.
inline constexpr std::string_view IgnorablePrefix = "@@IGNORABLE@@";

// The cause of a failure whose reply came but did not check out: the register answered, so it took the
// command, though what it answered is unknown.
const base::Error& ErrGarbledReply();
// The cause of a reply time-out during which the register hung up: whatever it took, it may come back
// restarted, without the state it had.
const base::Error& ErrHungUp();

// One decoded reply.
struct Response {
  std::string CommandID;  // the header up to its first GS
  std::string Status;     // the header after its first GS; empty without one
  std::string Data;       // between the first FS and the checksum
  std::string CRC;        // the four checksum characters as received
  bool CRCValid = false;  // CRC equals the computed checksum exactly (lower-case digits count as wrong)

  // The register accepted the command: no status, or "SA".
  bool IsSuccess() const { return Status.empty() || Status == "SA"; }
};

// CRC-16/ARC of data as four upper-case hexadecimal digits.
std::string CRC16(std::string_view data);

// STX, id in decimal, FS, line, CRC16 of id+FS+line, ETX.
std::string Encode(int id, std::string_view line);

// A register's reply: STX, id, [GS status], FS, data, checksum, ETX. The counterpart of Decode, for the
// register simulator and tests.
std::string EncodeReply(std::string_view id, std::string_view status, std::string_view data);

// Decodes one frame (as cut by ExtractFrame). A wrong checksum is not an error here: see CRCValid.
base::Result<Response> Decode(std::string_view frame);

// The first complete frame of buf (STX to the first ETX after it, inclusive) and what follows it. Without a
// complete frame, rest keeps an unfinished frame from its STX on; bytes before an STX are dropped.
struct Extracted {
  std::optional<std::string_view> frame;
  std::string_view rest;
};
Extracted ExtractFrame(std::string_view buf);

// The header before its first GS, and after it (empty without a GS).
std::pair<std::string, std::string> splitHeader(std::string_view header);

// Bytes as two lower-case hexadecimal digits each, separated by blanks.
std::string toHex(std::string_view data);

struct Options {
  // Pause before every command but the first of SendAll.
  std::chrono::milliseconds Pause{300};
  // How long a command waits for its reply.
  std::chrono::milliseconds ReplyTimeout{7000};
  // Largest unfinished frame kept while waiting for its ETX; beyond it the bytes are dropped.
  size_t MaxBuffer = 64 * 1024;
  // Called after each pause has run its full length, with the position (from 1) of the line it preceded.
  std::function<void(int)> OnPause;
  // Called in SendAll of two or more lines just before the last one goes out, after its pause; an error
  // ends SendAll with that error and the line is not sent. It is not called, and the line not sent, when
  // the register has already hung up: a line into a dead stream would only leave its outcome in doubt.
  std::function<base::Result<void>()> BeforeLast;
};

// One link over one stream, for one task or one register test. One task sends (SendAll or Query) at a time;
// Close may come from any task.
class Conn {
 public:
  // Starts the reader task at once. Without a logger, the process-wide default is used.
  static std::unique_ptr<Conn> NewConn(std::shared_ptr<Stream> rw, std::optional<logging::Logger> log = std::nullopt,
                                       Options opts = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the lines in order, one command each, numbered from 1. No error when every line was accepted or
  // was ignorable; otherwise the first failure, and the lines after it are not sent.
  base::Result<void> SendAll(const base::Context& ctx, const std::vector<std::string>& lines);

  // Sends one line as command 1 and returns its reply; no prefix handling, pause or status check.
  base::Result<Response> Query(const base::Context& ctx, std::string_view line);

  // Ends every waiting pause or command with "connection closed" and closes the stream, once: the first call
  // returns the stream's close error, later ones no error. Waits for the reader task to end.
  base::Result<void> Close();

 private:
  Conn(std::shared_ptr<Stream> rw, logging::Logger log, Options opts);
  void readLoop();
  void handleFrame(std::string_view frame);
  base::Result<Response> sendOne(const base::Context& ctx, std::string_view line);

  std::shared_ptr<Stream> rw_;
  logging::Logger log_;
  Options opts_;
  int commandID_ = 0;  // the sending task's own

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool closed_ = false;
  bool waiting_ = false;  // a command waits for its reply
  bool ended_ = false;    // the reader saw the stream end
  std::optional<Response> reply_;

  std::once_flag closeOnce_;
  std::thread reader_;
};

}  // namespace qm::wire::ezlab
