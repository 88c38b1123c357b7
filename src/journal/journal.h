// The fiscal journal: which fiscal tasks the register has started and finished, kept on disk so that a task
// delivered again after a crash or restart is recognised and never printed twice.
//
// One append-only file in the settings folder, "fiscal-journal.log". Each record is one line:
//   <crc> <json>\n
// json is {"at":<Unix time in ms>,"state":"started"|"closing"|"done","uuid":"<task uuid>"} and crc the CRC-32 (IEEE,
// as zlib computes it) of the json bytes as eight lower-case hexadecimal digits. Every record is flushed to
// the disk before the call that writes it returns. A line that does not check out (torn by a crash, or
// damaged) is skipped with a warning. At opening the file is rewritten with one record per uuid, its last
// state, keeping the newest 10 000 uuids and every uuid recorded within the last 30 days.
//
// Any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"

namespace qm::journal {

namespace detail {
class AppendFile;
}

inline constexpr std::string_view FileName = "fiscal-journal.log";

enum class State {
  None,     // never recorded (or forgotten by compaction)
  Started,  // the first line went, or was about to go, to the register; the end was never recorded
  Closing,  // every line but the last was taken and the last was about to go; whether the register took it
            // is not known until the register is asked
  Done,     // the register took the last line
};

struct Options {
  size_t KeepCount = 10'000;                           // at least the newest this many uuids are kept
  std::chrono::milliseconds KeepAge = std::chrono::hours(24 * 30);  // and every uuid this young
  std::function<int64_t()> Now;                        // Unix ms; the system clock when empty
};

// CRC-32 (IEEE 802.3, reflected, as zlib's crc32) of data.
uint32_t CRC32(std::string_view data);

// One record as a line, the line feed included.
std::string EncodeRecord(int64_t at, State state, std::string_view uuid);

struct Record {
  int64_t At = 0;
  State St = State::None;
  std::string UUID;
};
// One line without its line feed; nullopt when it does not check out.
std::optional<Record> DecodeRecord(std::string_view line);

class Journal {
 public:
  // Reads, compacts and opens the journal in dir (which must exist). Only a file that cannot be read,
  // rewritten or opened is an error; damaged records are not.
  static base::Result<std::unique_ptr<Journal>> Open(const std::string& dir, logging::Logger log, Options opts = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  State Get(std::string_view uuid) const;
  // Records the state on disk. A uuid already done stays done. The state is remembered for this run even
  // when writing fails, which is returned.
  base::Result<void> Started(std::string_view uuid);
  base::Result<void> Closing(std::string_view uuid);
  base::Result<void> Done(std::string_view uuid);

  // The uuids whose state is Closing.
  std::vector<std::string> InDoubt() const;

  // The uuids known.
  size_t Size() const;
  const std::string& Path() const { return path_; }

 private:
  Journal(std::string path, std::unique_ptr<detail::AppendFile> file, logging::Logger log, Options opts);
  base::Result<void> record(std::string_view uuid, State state);

  const std::string path_;
  const std::unique_ptr<detail::AppendFile> file_;
  const logging::Logger log_;
  const Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, State, std::less<>> states_;
};

}  // namespace qm::journal
