// The window bridge: the one object the page talks to. The page calls its operations by name (through the
// page server's /bridge WebSocket) and receives the agent's events and new log lines from it. It also owns
// the tray, keeps the tray's statuses and language current and shows the window.
//
// Operations (args is the JSON array of the request; "—" takes none). A Payload is an application error in
// its window form ({"code","params"?,"message"}) and null on success. An operation failing outright makes
// the page's call fail with the error's text.
//
//   GetAppInfo        —              {"version","printWsUrl","cashWsUrl","printBackend","configDir"}
//   GetStatuses       —              {"printer","cash","elzab":false}
//   GetConfig         —              the settings record
//   SaveConfig        [Config]       Payload ("config_save_failed")
//   GetLanguage       —              "en" | "ru"
//   SetLanguage       [code]         null, or fails with the store's error
//   UpdateToken       [token]        Payload ("config_save_failed"); success reconnects both connections
//   ListPrinters      —              [{"name","isDefault","status"?}], or fails
//   ListSerialPorts   —              ["/dev/ttyS0", ...], or fails
//   TestCashRegister  —              {"status": Status} | {"error": Payload}; 15 s
//   ClearQueue        —              Payload ("internal"); 15 s
//   TestPrint         [slot label]   Payload
//   Reconnect         —              null
//   GetLogs           —              [Entry, ...] oldest first, or null when there are none
//   GetDiagnostics    —              the diagnostics report (text)
//   SaveDiagnostics   —              {"path"} | {"error": Payload ("diagnostics_failed")}
//   OpenLogsFolder    —              null
//   GetAutostart      —              bool (a failure to read reads as false and is logged)
//   SetAutostart      [bool]         Payload ("autostart_failed")
//   BringToFront      —              null
//   GetFeed           —              the last 200 "job:*" and "fiscal:*" events, oldest first, as
//                                    [{"event","payload","time": RFC 3339 UTC with milliseconds}]; [] for none
//   CheckForUpdates   —              {"release"?: Release, "error"?: Payload ("update_check_failed")}
//   DownloadAndInstallUpdate —       Payload ("update_no_pending", "update_download_failed",
//                                    "update_install_failed"); lasts the whole download; on success the agent
//                                    quits 1.5 s after "update:installing"
//
// Events: "ws:status", "ws:invalid-token", "job:received", "job:done", "job:failed", "fiscal:command",
// "fiscal:result", "log:entry", "update:available" (Release), "update:progress" ({"percent": 1..100}),
// "update:installing" (null).
//
// The update watcher checks for a newer release 20 s after Startup and then every 6 hours; a release found
// is announced by "update:available", a notification and the window.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "tray/tray.h"

namespace qm::ui {

// The desktop facilities the bridge uses, given by the entry point (tests give doubles). An empty member is
// a facility this desktop does not have: no tray, autostart that fails, locations that cannot be opened.
struct Desktop {
  std::function<std::unique_ptr<tray::Tray>(tray::Actions, const i18n::Translator&, logging::Logger)> NewTray;
  std::function<base::Result<bool>()> AutostartEnabled;
  std::function<base::Result<void>()> AutostartEnable;
  std::function<base::Result<void>()> AutostartDisable;
  // Opens a file:// location with the system's handler.
  std::function<base::Result<void>(const std::string& uri)> OpenURI;
  // Shows the window: starts it, or raises the one that is open.
  std::function<void()> ShowWindow;
  // Ends the agent (the entry point then calls Shutdown).
  std::function<void()> Quit;
  // Shows a desktop notification; blocks until the notification service has taken it.
  std::function<base::Result<void>(std::string_view title, std::string_view message)> Notify;
};

// When the update watcher checks: first this long after Startup, then at this period.
struct UpdateSchedule {
  std::chrono::milliseconds First = std::chrono::seconds(20);
  std::chrono::milliseconds Every = std::chrono::hours(6);
};

// What an operation takes: nothing, or one argument of a JSON type.
enum class Takes { Nothing, Text, Bool, Object };

class UI {
 public:
  static constexpr size_t kFeedSize = 200;

  UI(app::App& app, Desktop desktop, UpdateSchedule updates = {});
  // Removes the sinks installed by Startup; ends the update watcher.
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Once the page server runs: from now on events go to `deliver` (every connected page). Installs the
  // event and log sinks, starts the tray and the application's connections.
  void Startup(app::EventFunc deliver);
  // Stops the tray, cancels running operations and disconnects the application.
  void Shutdown();

  // Runs the operation `op` with the request's arguments (a JSON array; null counts as none). An unknown
  // operation or unfit arguments fail with a text saying so. Blocks for as long as the operation takes
  // (up to 15 s for the register test and the queue clear): call it off any I/O thread. Any thread.
  base::Result<base::Json> Call(std::string_view op, const base::Json& args);

  // One automatic check: a newer release is announced by event, notification and window; a failure is only
  // logged. Blocks for the check. Any thread.
  void checkAndAnnounce(const base::Context& ctx);

  // Delivers an event to the pages, once Startup has run. Any thread.
  void emit(std::string_view name, const base::Json& payload);
  // Shows the window, once Startup has run. Any thread.
  void showWindow();

 private:
  using Reply = base::Result<base::Json>;
  struct Op {
    Takes takes;
    std::function<Reply(UI&, const base::Json& arg)> run;  // arg: the one argument, or null
  };
  static const std::map<std::string, Op, std::less<>>& ops();

  base::Json GetAppInfo();
  base::Json GetStatuses();
  base::Json SaveConfig(const config::Config& cfg);
  base::Result<void> SetLanguage(const std::string& code);
  base::Json UpdateToken(const std::string& token);
  base::Json TestCashRegister();
  base::Json ClearQueue();
  base::Json TestPrint(const std::string& label);
  base::Json SaveDiagnostics();
  void OpenLogsFolder();
  bool GetAutostart();
  base::Json SetAutostart(bool on);
  base::Json GetFeed() const;
  base::Json CheckForUpdates();
  base::Json DownloadAndInstallUpdate();

  void startUpdateWatcher();
  void stopUpdateTasks();
  void onEvent(std::string_view name, const base::Json& payload);
  void startTray();
  void refreshTray();
  void applyLanguage(const std::string& code);
  void open(const std::string& folder);
  std::shared_ptr<tray::Tray> currentTray() const;
  bool started() const;

  app::App& app_;
  const Desktop desktop_;
  logging::Logger log_;
  // Cancelled by Shutdown: operations still running end early.
  base::Context::WithCancelResult life_;
  // The tray's "Test register" runs here, never on the tray's click task.
  base::TaskGroup background_{1};

  mutable std::mutex mu_;  // guards deliver_ and tray_; never held across a call out
  app::EventFunc deliver_;
  std::shared_ptr<tray::Tray> tray_;

  struct FeedItem {
    std::string event;
    base::Json payload;
    std::string time;
  };
  mutable std::mutex feedMu_;
  std::deque<FeedItem> feed_;

  const UpdateSchedule updateSchedule_;
  std::atomic<bool> updating_{false};  // a download or install is under way, or the agent is quitting for one
  std::mutex updateMu_;                 // guards the two tasks below
  std::thread watcher_;
  std::thread quitter_;                 // quits 1.5 s after an installer started
};

// A file path as a file:// URI, every byte outside the unreserved set and "/" percent-encoded.
std::string FileURI(std::string_view path);
// RFC 3339 in UTC with milliseconds: "2026-12-15T07:32:15.042Z".
std::string UTCMillis(std::chrono::system_clock::time_point t);

}  // namespace qm::ui
