/*
 * Keeps the settings in memory and on disk in step. A load goes through loadLocked, which creates
 * the folder, adopts an earlier file when there is none, then parses, repairs and rewrites; a save
 * validates and writes. Either way cfg_ changes only after any needed write succeeded. mu_ guards
 * cfg_ and legacyDirs_ and is not recursive, so code that holds it must call loadLocked, not Load,
 * Get or Save.
 */
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/osfile.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace qm::config {

namespace fs = std::filesystem;

// Records are logged only after the store's lock is released, so that a log sink may read the settings.
struct Manager::Pending {
  std::vector<std::function<void(const logging::Logger&)>> records;
  void Info(std::string msg, logging::Attrs a = {}) {
    records.push_back([m = std::move(msg), a = std::move(a)](const logging::Logger& l) { l.Info(m, a); });
  }
  void Error(std::string msg, logging::Attrs a = {}) {
    records.push_back([m = std::move(msg), a = std::move(a)](const logging::Logger& l) { l.Error(m, a); });
  }
  void Flush(const logging::Logger& l) {
    for (auto& r : records) r(l);
    records.clear();
  }
};

namespace {

// The earlier release kept the register's address flat in "cash_register".
struct LegacyView {
  std::string Type, Host;
  int64_t Port = 0;
};

// An absent or null section gives an empty view, which parse takes as not being the old layout. A
// wrong type is an error, and loadLocked then treats the whole file as corrupted.
base::Result<LegacyView> ReadLegacyView(const base::InputJson& j) {
  LegacyView v;
  if (j.is_null()) return v;
  if (!j.is_object()) return base::Failf("json: cannot unmarshal {} into the settings record", base::TypeName(j));
  const base::InputJson* cr = base::Member(j, "cash_register");
  if (cr == nullptr || cr->is_null()) return v;
  if (!cr->is_object()) return base::Fail(base::TypeError(*cr, "cash_register", "object"));
  if (auto r = base::ReadString(*cr, "type", v.Type, "cash_register.type"); !r) return base::Fail(r.error());
  if (auto r = base::ReadString(*cr, "host", v.Host, "cash_register.host"); !r) return base::Fail(r.error());
  if (auto r = base::ReadInt(*cr, "port", v.Port, "cash_register.port"); !r) return base::Fail(r.error());
  return v;
}

}  // namespace

Manager::Manager(std::string dir, logging::Logger log)
    : dir_(std::move(dir)), log_(log.With("component", "config")), legacyDirs_(legacyElectronDirs()) {}

std::shared_ptr<Manager> NewManager(std::string dir, std::optional<logging::Logger> log) {
  return std::make_shared<Manager>(std::move(dir), log ? *log : logging::Default());
}

std::string Manager::path() const { return (fs::path(dir_) / "config.json").string(); }
std::string Manager::backupPath() const { return (fs::path(dir_) / "config.backup.json").string(); }

// The list is read only by a load that finds no settings file, so it has to be set before the
// first Load to matter there.
void Manager::SetLegacyDirs(std::vector<std::string> dirs) {
  std::unique_lock<std::shared_mutex> g(mu_);
  legacyDirs_ = std::move(dirs);
}

base::Result<Config> Manager::Load() {
  Pending logs;
  base::Result<Config> r;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    r = loadLocked(logs);
  }
  logs.Flush(log_);
  return r;
}

// The caller must hold mu_ exclusively and flush logs after releasing it. On an error cfg_ stays
// as it was.
base::Result<Config> Manager::loadLocked(Pending& logs) {
  if (auto r = base::MkdirAll(dir_, 0755); !r) return base::Fail(base::Error::Wrap("create config dir", r.error()));
  std::error_code ec;
  // Only a definite "not found" starts adoption. A status that fails for another reason, such as
  // denied access, yields a different type, so an existing file is not replaced by the earlier
  // release's.
  if (fs::status(path(), ec).type() == fs::file_type::not_found) adoptLegacyConfig(logs);

  auto raw = base::ReadFile(path());
  if (!raw) {
    // Still missing after the adoption step means a first start. Any other read error is returned,
    // so the defaults are not written over a file that merely could not be read.
    if (!raw.error().Is(base::ErrNotExist())) return base::Fail(base::Error::Wrap("read config", raw.error()));
    logs.Info("config file does not exist, creating default");
    Config def = Default();
    if (auto w = write(def); !w) return base::Fail(w.error());
    cfg_ = def;
    return def;
  }

  Parsed p;
  if (auto parsed = parse(*raw); parsed) {
    p = std::move(*parsed);
  } else {
    logs.Error("config file is corrupted, restoring defaults", {{"error", parsed.error()}});
    // The backup has to come before the rewrite below, which replaces the only copy of these
    // bytes.
    backupCorrupted(*raw, parsed.error(), logs);
    p = Parsed{Default(), true};
  }
  if (p.rewrite) {
    if (auto w = write(p.cfg); !w) return base::Fail(w.error());
  }
  cfg_ = p.cfg;
  return p.cfg;
}

// Decodes over the defaults, so members the file lacks keep their default values. The repairs run
// before Validate, which therefore judges the repaired record, and each one sets rewrite so that
// loadLocked puts the result on disk.
base::Result<Manager::Parsed> Manager::parse(std::string_view raw) const {
  auto j = base::ParseInput(raw);
  if (!j) return base::Fail(j.error());
  auto legacy = ReadLegacyView(*j);
  if (!legacy) return base::Fail(legacy.error());

  Parsed p{Default(), false};
  if (auto d = Decode(*j, p.cfg); !d) return base::Fail(d.error());
  if (legacy->Type.empty() && !legacy->Host.empty()) {
    p.cfg.CashRegister = Default().CashRegister;
    p.cfg.CashRegister.TCP.Host = legacy->Host;
    p.cfg.CashRegister.TCP.Port = legacy->Port;
    p.rewrite = true;
  }
  // A null or an empty array decodes to no slots, unlike an absent member, which keeps the default
  // ones.
  if (p.cfg.Printers.empty()) {
    p.cfg.Printers = Default().Printers;
    p.rewrite = true;
  }
  if (p.cfg.Language.empty()) {
    p.cfg.Language = "uk";
    p.rewrite = true;
  }
  if (auto v = p.cfg.Validate(); !v) return base::Fail(v.error());
  return p;
}

// Copies the file's bytes unchanged and leaves the source in place; loadLocked then reads and
// checks the copy like any other settings file.
void Manager::adoptLegacyConfig(Pending& logs) {
  for (const auto& dir : legacyDirs_) {
    std::string src = (fs::path(dir) / "config.json").string();
    auto data = base::ReadFile(src);
    if (!data) continue;
    if (auto w = base::WriteFileAtomic(path(), *data, 0600); !w) {
      logs.Error("failed to adopt legacy config", {{"src", src}, {"error", w.error()}});
    } else {
      logs.Info("adopted config from legacy Electron app", {{"src", src}});
    }
    // The first readable file ends the search even when copying it failed; if there is still no
    // file, loadLocked creates the defaults.
    return;
  }
}

// There is one backup name, so a later corruption replaces the earlier backup, while the error log
// grows by an entry each time.
void Manager::backupCorrupted(std::string_view raw, const base::Error& err, Pending& logs) {
  if (auto w = base::WriteFileAtomic(backupPath(), raw, 0600); !w) {
    logs.Error("failed to write config backup", {{"error", w.error()}});
  }
  std::string entry = fmt::format("[{}] config parse failed\nError: {}\n\n",
                                  base::RFC3339Seconds(std::chrono::system_clock::now()), err.Text());
  // A log of failures that cannot itself be written is given up silently.
  (void)base::AppendFile((fs::path(dir_) / "config-errors.log").string(), entry, 0600);
}

base::Result<void> Manager::write(const Config& cfg) {
  if (auto w = base::WriteFileAtomic(path(), Encode(cfg), 0600); !w) {
    return base::Fail(base::Error::Wrap("write config", w.error()));
  }
  return {};
}

Config Manager::Get() {
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    if (cfg_) return *cfg_;
  }
  // The shared lock must be released before Load takes mu_ exclusively, or this thread would block
  // itself. Two threads that both found cfg_ empty load one after the other.
  auto r = Load();
  if (!r) {
    log_.Error("config load failed, using defaults", {{"error", r.error()}});
    // These defaults are not made current, so the next Get tries to load again.
    return Default();
  }
  return *r;
}

base::Result<void> Manager::Save(const Config& cfg) {
  Config copy = cfg;
  // Checked before locking, so an invalid record neither waits for the lock nor touches the file.
  if (auto v = copy.Validate(); !v) return v;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (auto w = write(copy); !w) return w;
    cfg_ = std::move(copy);
  }
  log_.Info("config saved");
  return {};
}

base::Result<void> Manager::UpdateToken(const std::string& token) {
  Pending logs;
  base::Result<void> res;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    Config cfg;
    if (cfg_) {
      cfg = *cfg_;
    } else if (auto loaded = loadLocked(logs); loaded) {
      cfg = *loaded;
    } else {
      logs.Error("config load failed, using defaults", {{"error", loaded.error()}});
      cfg = Default();
    }
    cfg.Token = token;
    res = cfg.Validate();
    if (res) res = write(cfg);
    if (res) {
      cfg_ = std::move(cfg);
      logs.Info("config saved");
    }
  }
  logs.Flush(log_);
  return res;
}

}  // namespace qm::config
