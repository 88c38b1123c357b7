/*
 * Carries out the page's named operations on the application and passes application events and log
 * entries back to the page and the tray. Call finds the operation in a table, checks its argument
 * and runs its handler on the caller's thread. Events come in through sinks that Startup installs,
 * and leave through the deliver function given to it; job and fiscal events are also kept for
 * GetFeed. Separate locks guard the deliver function and tray, the feed, and the count of running
 * sinks. Shutdown stops the work, and the destructor then waits for whatever still uses the
 * object.
 */
#include "ui/ui.h"

#include <cctype>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/paths.h"
#include "apperr/apperr.h"
#include "base/osfile.h"
#include "base/quote.h"
#include "diag/diag.h"
#include "fiscal/task.h"
#include "version/version.h"
#include "wire/wire.h"

namespace qm::ui {

namespace {

using base::Json;

// The register test and the queue clear each have this long.
constexpr auto kOperationLimit = std::chrono::seconds(15);

// An application error's window form, made from a failure's cause.
Json AppPayload(apperr::Code code, const std::string& message, const base::Error& cause) {
  return apperr::ToPayload(apperr::Error(code, message, cause).ToError()).ToJson();
}

// On the page's side null means that the operation succeeded.
Json PayloadOrNull(const std::optional<base::Error>& err) {
  auto p = apperr::ToPayload(err);
  return p ? p->ToJson() : Json(nullptr);
}

std::string_view Want(Takes t) {
  switch (t) {
    case Takes::Text:
      return "a string";
    case Takes::Bool:
      return "a boolean";
    case Takes::Object:
      return "an object";
    case Takes::Nothing:
      break;
  }
  return "nothing";
}

bool Fits(Takes t, const Json& v) {
  switch (t) {
    case Takes::Text:
      return v.is_string();
    case Takes::Bool:
      return v.is_boolean();
    case Takes::Object:
      return v.is_object();
    case Takes::Nothing:
      // Reached for Nothing only; Argument returns before asking about it.
      break;
  }
  return false;
}

// The request's arguments checked against what the operation takes; the one argument, or null.
base::Result<Json> Argument(std::string_view op, Takes takes, const Json& args) {
  // Absent arguments count as an empty list. For TestPrint, ["Office"] yields "Office", the bare
  // text "Office" is refused as not being an array, and [] fails with "takes 1 argument, got 0".
  if (!args.is_null() && !args.is_array()) {
    return base::Failf("{}: arguments must be an array, got {}", op, base::TypeName(args));
  }
  size_t want = takes == Takes::Nothing ? 0 : 1;
  size_t got = args.is_array() ? args.size() : 0;
  if (got != want) return base::Failf("{}: takes {} argument{}, got {}", op, want, want == 1 ? "" : "s", got);
  if (want == 0) return Json(nullptr);
  // Because the type is checked here, the handlers can call get<std::string>() or get<bool>()
  // without a type error.
  if (!Fits(takes, args[0])) return base::Failf("{}: argument 1: want {}, got {}", op, Want(takes), base::TypeName(args[0]));
  return args[0];
}

}  // namespace

std::string FileURI(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    bool plain = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string UTCMillis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000, rem = ms % 1000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
  // secs is 0 and rem is -1; they become -1 and 999, which prints as 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm ut{};
  gmtime_r(&tt, &ut);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", ut.tm_year + 1900, ut.tm_mon + 1, ut.tm_mday,
                     ut.tm_hour, ut.tm_min, ut.tm_sec, rem);
}

UI::UI(app::App& app, Desktop desktop, UpdateSchedule updates)
    : app_(app),
      desktop_(std::move(desktop)),
      log_(app.Log),
      life_(base::Context::WithCancel(base::Context::Background())),
      updateSchedule_(updates) {}

UI::~UI() {
  // The order matters. Removing the sinks stops new calls, the wait lets the running ones leave,
  // and only then is the remaining work cancelled and waited for. The object must not be destroyed
  // from inside a sink, since the wait would be for its own caller.
  app_.SetEventSink({});
  app_.Logs->SetSink({});
  // A thread may have taken a sink just before it was removed: wait until it is out of this object.
  {
    std::unique_lock<std::mutex> lk(sinkMu_);
    sinksClosed_ = true;
    sinkCv_.wait(lk, [&] { return inSinks_ == 0; });
  }
  life_.cancel();
  stopUpdateTasks();
  background_.Shutdown(base::Context::Background());
}

// One table from operation name to handler: a new operation is one entry here.
const std::map<std::string, UI::Op, std::less<>>& UI::ops() {
  using T = Takes;
  // Built once and shared, so handlers receive the UI as a parameter instead of capturing it. A
  // handler reports failure in one of two ways: base::Fail gives the page "ok": false, while a
  // payload returned as Json arrives as the result of an "ok": true reply.
  static const std::map<std::string, Op, std::less<>> table = {
      {"GetAppInfo", {T::Nothing, [](UI& ui, const Json&) -> Reply { return ui.GetAppInfo(); }}},
      {"GetStatuses", {T::Nothing, [](UI& ui, const Json&) -> Reply { return ui.GetStatuses(); }}},
      {"GetConfig", {T::Nothing, [](UI& ui, const Json&) -> Reply { return ui.app_.Config->Get().ToJson(); }}},
      {"SaveConfig", {T::Object,
                      [](UI& ui, const Json& arg) -> Reply {
                        config::Config cfg;
                        // Arguments that cannot be decoded fail the call itself; a failed save
                        // comes back from ui.SaveConfig as a payload.
                        if (auto d = config::Decode(arg, cfg); !d) {
                          return base::Fail(base::Error::Wrap("SaveConfig: argument 1", d.error()));
                        }
                        return ui.SaveConfig(cfg);
                      }}},
      {"GetLanguage", {T::Nothing, [](UI& ui, const Json&) -> Reply { return Json(ui.app_.T->Language()); }}},
      {"SetLanguage", {T::Text,
                       [](UI& ui, const Json& arg) -> Reply {
                         if (auto r = ui.SetLanguage(arg.get<std::string>()); !r) return base::Fail(r.error());
                         return Json(nullptr);
                       }}},
      {"UpdateToken", {T::Text, [](UI& ui, const Json& arg) -> Reply { return ui.UpdateToken(arg.get<std::string>()); }}},
      {"ListPrinters", {T::Nothing,
                        [](UI& ui, const Json&) -> Reply {
                          auto list = ui.app_.Printing->Printers(ui.life_.ctx);
                          if (!list) return base::Fail(list.error());
                          Json out = Json::array();
                          for (const auto& p : *list) out.push_back(p.ToJson());
                          return out;
                        }}},
      {"ListSerialPorts", {T::Nothing,
                           [](UI&, const Json&) -> Reply {
                             auto ports = wire::ListSerialPorts();
                             if (!ports) return base::Fail(ports.error());
                             return Json(*ports);
                           }}},
      {"TestCashRegister", {T::Nothing, [](UI& ui, const Json&) -> Reply { return ui.TestCashRegister(); }}},
      {"ClearQueue", {T::Nothing, [](UI& ui, const Json&) -> Reply { return ui.ClearQueue(); }}},
      {"TestPrint", {T::Text, [](UI& ui, const Json& arg) -> Reply { return ui.TestPrint(arg.get<std::string>()); }}},
      {"Reconnect", {T::Nothing,
                     [](UI& ui, const Json&) -> Reply {
                       ui.app_.Reconnect();
                       return Json(nullptr);
                     }}},
      {"GetLogs", {T::Nothing, [](UI& ui, const Json&) -> Reply { return logging::EntriesJson(ui.app_.Logs->Entries()); }}},
      {"GetDiagnostics", {T::Nothing, [](UI& ui, const Json&) -> Reply { return Json(diag::Build(*ui.app_.Diagnostics())); }}},
      {"SaveDiagnostics", {T::Nothing, [](UI& ui, const Json&) -> Reply { return ui.SaveDiagnostics(); }}},
      {"OpenLogsFolder", {T::Nothing,
                          [](UI& ui, const Json&) -> Reply {
                            ui.OpenLogsFolder();
                            return Json(nullptr);
                          }}},
      {"GetAutostart", {T::Nothing, [](UI& ui, const Json&) -> Reply { return Json(ui.GetAutostart()); }}},
      {"SetAutostart", {T::Bool, [](UI& ui, const Json& arg) -> Reply { return ui.SetAutostart(arg.get<bool>()); }}},
      {"BringToFront", {T::Nothing,
                        [](UI& ui, const Json&) -> Reply {
                          ui.showWindow();
                          return Json(nullptr);
                        }}},
      {"GetFeed", {T::Nothing, [](UI& ui, const Json&) -> Reply { return ui.GetFeed(); }}},
      {"CheckForUpdates", {T::Nothing, [](UI& ui, const Json&) -> Reply { return ui.CheckForUpdates(); }}},
      {"DownloadAndInstallUpdate",
       {T::Nothing, [](UI& ui, const Json&) -> Reply { return ui.DownloadAndInstallUpdate(); }}},
  };
  return table;
}

base::Result<Json> UI::Call(std::string_view op, const Json& args) {
  const auto& table = ops();
  auto it = table.find(op);
  if (it == table.end()) return base::Failf("unknown operation {}", base::Quote(op));
  auto arg = Argument(op, it->second.takes, args);
  if (!arg) return base::Fail(arg.error());
  return it->second.run(*this, *arg);
}

// Startup and shutdown.

void UI::Startup(app::EventFunc deliver) {
  {
    // deliver_ is set before the sinks and the sinks before app_.Start(), so events raised while
    // the application starts already reach the page. The tray is also there by then, to show the
    // first status changes.
    std::lock_guard<std::mutex> g(mu_);
    deliver_ = std::move(deliver);
  }
  app_.SetEventSink([this](std::string_view name, const Json& payload) {
    inSink([&] { onEvent(name, payload); });
  });
  app_.Logs->SetSink([this](const logging::Entry& e) { inSink([&] { emit("log:entry", e.ToJson()); }); });
  startTray();
  app_.Start();
  startUpdateWatcher();
}

void UI::Shutdown() {
  // The sinks stay installed, so events raised while the application stops can still be delivered;
  // the destructor removes them.
  if (auto t = currentTray()) t->Stop();
  life_.cancel();
  stopUpdateTasks();
  app_.Stop();
}

void UI::inSink(const std::function<void()>& fn) {
  {
    std::lock_guard<std::mutex> g(sinkMu_);
    if (sinksClosed_) return;
    ++inSinks_;
  }
  // Runs without the lock, so sinks on several threads do not wait for each other and a sink that
  // causes another event can enter again. The count stands in for the lock.
  fn();
  std::lock_guard<std::mutex> g(sinkMu_);
  // Notified with sinkMu_ held: the destructor cannot leave its wait, and so cannot destroy
  // sinkCv_, before this call is done.
  if (--inSinks_ == 0) sinkCv_.notify_all();
}

bool UI::started() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<bool>(deliver_);
}

std::shared_ptr<tray::Tray> UI::currentTray() const {
  // The copy keeps the tray alive for the caller even if startTray resets tray_ meanwhile.
  std::lock_guard<std::mutex> g(mu_);
  return tray_;
}

void UI::onEvent(std::string_view name, const Json& payload) {
  if (name.starts_with("job:") || name.starts_with("fiscal:")) {
    // Kept and sent under one lock: a feed read answered in between would otherwise reach a page before the
    // live copy of an event it already holds.
    std::lock_guard<std::mutex> g(feedMu_);
    // The time is stored with the kept copy only; the live event goes out without it. As feedMu_
    // is held during emit, the deliver function must not call GetFeed on the same thread.
    feed_.push_back({std::string(name), payload, UTCMillis(std::chrono::system_clock::now())});
    if (feed_.size() > kFeedSize) feed_.pop_front();
    emit(name, payload);
  } else {
    emit(name, payload);
  }
  if (name == "ws:status") refreshTray();
}

void UI::emit(std::string_view name, const Json& payload) {
  app::EventFunc deliver;
  {
    // Copied under the lock and called outside it, so delivery may use methods that take mu_, such
    // as started(). Events before Startup are dropped.
    std::lock_guard<std::mutex> g(mu_);
    deliver = deliver_;
  }
  if (deliver) deliver(name, payload);
}

void UI::showWindow() {
  if (started() && desktop_.ShowWindow) desktop_.ShowWindow();
}

// The tray.

void UI::startTray() {
  // A missing tray is logged and the application runs on without it.
  if (!desktop_.NewTray) {
    log_.Error("system tray unavailable", {{"error", "this desktop has no tray"}});
    return;
  }
  tray::Actions actions{
      .Show = [this] { showWindow(); },
      .TestCash = [this] { background_.Go([this] { TestCashRegister(); }); },
      .Reconnect = [this] { app_.Reconnect(); },
      .OpenLogs = [this] { OpenLogsFolder(); },
      .Quit =
          [this] {
            if (started() && desktop_.Quit) desktop_.Quit();
          },
      .Ready = [this] { refreshTray(); },
  };
  std::shared_ptr<tray::Tray> t = desktop_.NewTray(std::move(actions), *app_.T, app_.Log);
  if (!t) {
    log_.Error("system tray unavailable", {{"error", "the tray could not be created"}});
    return;
  }
  {
    // Stored before Start, because Ready calls refreshTray, which finds the tray through tray_.
    // The lock is released first, as that path takes mu_ too.
    std::lock_guard<std::mutex> g(mu_);
    tray_ = t;
  }
  if (auto r = t->Start(); !r) {
    log_.Error("system tray unavailable", {{"error", r.error()}});
    std::lock_guard<std::mutex> g(mu_);
    tray_.reset();
  }
}

void UI::refreshTray() {
  auto t = currentTray();
  if (!t) return;
  t->SetStatus(app_.PrinterWS->Status(), app_.CashWS->Status(), false);
}

void UI::applyLanguage(const std::string& code) {
  // An empty code means no choice, and the current language needs no redrawing of the tray.
  if (code.empty() || code == app_.T->Language()) return;
  app_.T->SetLanguage(code);
  if (auto t = currentTray()) t->Retranslate();
  log_.Info("language changed", {{"language", app_.T->Language()}});
}

// The operations.

Json UI::GetAppInfo() {
  return Json{{"version", std::string(version::Version)},
              {"printWsUrl", app_.Env.PrintWSURL},
              {"cashWsUrl", app_.Env.CashWSURL},
              {"printBackend", app_.Printing->BackendName()},
              {"configDir", app_.Dir}};
}

Json UI::GetStatuses() {
  // The agent holds no standing register link: each register operation opens its own.
  return Json{{"printer", app_.PrinterWS->Status()}, {"cash", app_.CashWS->Status()}, {"elzab", false}};
}

Json UI::SaveConfig(const config::Config& cfg) {
  // The language changes only after the save, so a failed save leaves the running one as it was.
  if (auto r = app_.Config->Save(cfg); !r) {
    return AppPayload(apperr::ConfigSaveFailed, "failed to save configuration: " + r.error().Text(), r.error());
  }
  applyLanguage(cfg.Language);
  return nullptr;
}

base::Result<void> UI::SetLanguage(const std::string& code) {
  // Starts from the current settings, so the other fields are saved unchanged. Unlike SaveConfig,
  // a failure here fails the call.
  config::Config cfg = app_.Config->Get();
  cfg.Language = code;
  if (auto r = app_.Config->Save(cfg); !r) return r;
  applyLanguage(code);
  return {};
}

Json UI::UpdateToken(const std::string& token) {
  if (auto r = app_.Config->UpdateToken(token); !r) {
    return AppPayload(apperr::ConfigSaveFailed, "failed to save the token: " + r.error().Text(), r.error());
  }
  // Only after the token is stored; a failed save leaves the connections alone.
  app_.Reconnect();
  return nullptr;
}

Json UI::TestCashRegister() {
  // Ends at whichever comes first, the 15 seconds or the cancelling of life_ in Shutdown. The tray
  // and the page both come through here.
  auto limit = base::Context::WithTimeout(life_.ctx, kOperationLimit);
  auto status = app_.Fiscal->TestConnection(limit.ctx, app_.Config->Get().CashRegister.Protocol);
  if (!status) return Json{{"error", apperr::ToPayload(status.error()).ToJson()}};
  return Json{{"status", fiscal::ToJson(*status)}};
}

Json UI::ClearQueue() {
  auto limit = base::Context::WithTimeout(life_.ctx, kOperationLimit);
  if (auto r = app_.API->ClearAllQueueTasks(limit.ctx); !r) {
    return AppPayload(apperr::Internal, "failed to clear the queue: " + r.error().Text(), r.error());
  }
  return nullptr;
}

Json UI::TestPrint(const std::string& label) {
  std::optional<base::Error> err;
  // No time limit of its own: only the cancelling of life_ cuts the print short.
  if (auto r = app_.Printing->PrintTestPage(life_.ctx, label); !r) err = r.error();
  return PayloadOrNull(err);
}

Json UI::SaveDiagnostics() {
  std::string path = base::JoinPath(app_.Dir, diag::ReportFileName(std::chrono::system_clock::now()));
  std::string report = diag::Build(*app_.Diagnostics());
  // Mode 0600 lets only the file's owner read the report.
  if (auto r = base::WriteFileAtomic(path, report, 0600); !r) {
    log_.Error("failed to write the diagnostics report", {{"error", r.error()}});
    return Json{{"error", AppPayload(apperr::DiagnosticsFailed, r.error().Text(), r.error())}};
  }
  log_.Info("diagnostics report saved", {{"path", path}});
  // Opens the folder, not the report. If that fails it is merely logged, and the page still gets
  // the path.
  if (started()) open(app_.Dir);
  return Json{{"path", path}};
}

void UI::OpenLogsFolder() {
  if (!started()) return;
  open(base::PathText(base::FsPath(logging::LogPath(app_.Dir)).parent_path()));
}

void UI::open(const std::string& folder) {
  std::string uri = FileURI(folder);
  // Callers are not told about a failure to open, so the log entry is its only trace.
  if (!desktop_.OpenURI) {
    log_.Warn("cannot open folder", {{"path", folder}, {"error", "this desktop cannot open locations"}});
    return;
  }
  if (auto r = desktop_.OpenURI(uri); !r) log_.Warn("cannot open folder", {{"path", folder}, {"error", r.error()}});
}

bool UI::GetAutostart() {
  base::Result<bool> on = desktop_.AutostartEnabled ? desktop_.AutostartEnabled()
                                                    : base::Fail("autostart is not available on this desktop");
  if (!on) {
    log_.Error("failed to read autostart state", {{"error", on.error()}});
    // A state that cannot be read is shown as off; the page is not told of the error.
    return false;
  }
  return *on;
}

Json UI::SetAutostart(bool on) {
  // The chosen function may be empty on a desktop without autostart, which is then reported like a
  // failed change.
  const auto& change = on ? desktop_.AutostartEnable : desktop_.AutostartDisable;
  base::Result<void> r = change ? change() : base::Fail("autostart is not available on this desktop");
  if (!r) {
    return AppPayload(apperr::AutostartFailed, "failed to change the autostart setting: " + r.error().Text(),
                      r.error());
  }
  return nullptr;
}

Json UI::GetFeed() const {
  // The lock that onEvent holds while storing and sending, so the copy is taken before or after an
  // event, not in between. Entries run from oldest to newest.
  std::lock_guard<std::mutex> g(feedMu_);
  Json out = Json::array();
  for (const auto& f : feed_) out.push_back(Json{{"event", f.event}, {"payload", f.payload}, {"time", f.time}});
  return out;
}

}  // namespace qm::ui
