// The user's settings: the record, its file "config.json" in the per-user folder, and the store that
// creates, adopts, repairs, hands out and saves it.
//
//   auto store = config::NewManager(dir, log);
//   auto cfg = store->Load();       // once at start; an error ends start-up
//   config::Config now = store->Get();  // everyone else: an independent copy
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "logging/logger.h"

namespace qm::config {

struct TCPConfig {
  std::string Host;
  int64_t Port = 0;
  bool operator==(const TCPConfig&) const = default;
};

struct COMConfig {
  std::string Port;
  int64_t BaudRate = 0;
  int64_t DataBits = 0;
  std::string Parity;
  int64_t StopBits = 0;
  bool operator==(const COMConfig&) const = default;
};

struct CashRegisterConfig {
  std::string Type;      // "tcp" or "com"
  std::string Protocol;  // "elzab", "postnet" or "" while none is chosen
  TCPConfig TCP;
  COMConfig COM;
  bool operator==(const CashRegisterConfig&) const = default;
};

struct PrinterSlot {
  std::string Label;    // the slot's name as the server uses it
  std::string Default;  // the installed printer chosen for it, "" while none is
  bool operator==(const PrinterSlot&) const = default;
};

struct Config {
  std::string Token;
  CashRegisterConfig CashRegister;
  std::vector<PrinterSlot> Printers;
  std::string Language;  // "uk", "en" or "ru"

  // The first rule the record breaks, in a fixed order.
  base::Result<void> Validate() const;
  // The JSON form, keys in file order; the same form goes to the window.
  base::Json ToJson() const;
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view DefaultRegisterHost = "192.168.1.100";

Config Default();

// Decodes j over cfg: absent members keep their values, also inside nested objects; member names match
// regardless of letter case; "printers" elements are decoded over the slots at the same positions (later
// ones start empty) and the list takes the array's length; null leaves texts, integers and objects unchanged
// and empties "printers". A value of the wrong type is an error.
base::Result<void> Decode(const base::InputJson& j, Config& cfg);

// The file's text: two blanks of indent, keys in file order, no final line feed, "<", ">" and "&" escaped.
std::string Encode(const Config& cfg);

// The per-user folder: $APPDATA/kv-printer when APPDATA is set and not empty, else
// $XDG_CONFIG_HOME/kv-printer, else ~/.config/kv-printer. Not created here.
base::Result<std::string> Dir();
// The earlier desktop release's folder, "Kv. Printer" beside ours; none when our folder has no base.
std::vector<std::string> legacyElectronDirs();

// The settings store. Any thread may call it. Records handed out are independent copies.
class Manager {
 public:
  Manager(std::string dir, logging::Logger log);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the folders a missing file may be adopted from.
  void SetLegacyDirs(std::vector<std::string> dirs);
  // Reads, creates, adopts or repairs the file and makes the result current. An unusable file is backed up
  // and replaced by the defaults; only a folder or file that cannot be used is an error.
  base::Result<Config> Load();
  // The current settings; when none is current, loads, and on failure logs it and returns the defaults.
  Config Get();
  // Validates, writes and makes current; on failure nothing changes.
  base::Result<void> Save(const Config& cfg);
  // Replaces the token alone. The store stays locked from the read to the write, so a Save on another
  // thread cannot fall between them and be undone.
  base::Result<void> UpdateToken(const std::string& token);

 private:
  struct Parsed {
    Config cfg;
    bool rewrite = false;
  };
  // Log records made under the lock, written after it is released.
  struct Pending;

  base::Result<Config> loadLocked(Pending& logs);
  base::Result<Parsed> parse(std::string_view raw) const;
  void adoptLegacyConfig(Pending& logs);
  void backupCorrupted(std::string_view raw, const base::Error& err, Pending& logs);
  base::Result<void> write(const Config& cfg);
  std::string path() const;
  std::string backupPath() const;

  std::shared_mutex mu_;
  const std::string dir_;
  std::optional<Config> cfg_;
  const logging::Logger log_;
  std::vector<std::string> legacyDirs_;
};

// A store over dir; no logger means the process-wide default one. Nothing is read yet.
std::shared_ptr<Manager> NewManager(std::string dir, std::optional<logging::Logger> log = std::nullopt);

}  // namespace qm::config
