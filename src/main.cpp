// The agent's entry point.
//
//   quillmark [--hidden] [--serve | --serve=PORT]
//
// It claims the settings folder (one agent per folder: a second launch asks the running agent to show its
// window and exits 0), builds the application, starts the page server on 127.0.0.1 (the page's address, with
// its secret, goes to standard output and to page-url.txt in the settings folder, readable by the user alone)
// and the window bridge, and shows the window unless "--hidden" was given. "--serve" opens no window even
// on a display; "--serve=PORT" also fixes the page server's port. It runs until SIGINT, SIGTERM or the
// tray's Quit; then it stops taking new work, gives running jobs up to 10 s to finish (a receipt cut in the
// middle is worse than a slow exit), disconnects and exits 0. A failure to start ends the process with one
// "fatal:" line and status 1.
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "autostart/autostart.h"
#include "base/context.h"
#include "base/error.h"
#include "base/osfile.h"
#include "base/paths.h"
#include "base/stop.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "desktop/fatal.h"
#include "notify/notify.h"
#include "tray/tray.h"
#include "ui/instance.h"
#include "ui/pageserver.h"
#include "ui/ui.h"
#include "ui/window.h"
#include "version/version.h"

namespace {

using qm::base::Error;

// The stop request that ended the run ("SIGTERM", "CTRL_C_EVENT"); empty for the tray's Quit.
std::string gStopRequest;

constexpr std::string_view kURLFile = "page-url.txt";
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr auto kAskLimit = std::chrono::seconds(10);

// "2006/01/02 15:04:05 fatal: <error>" on standard error (and in a message box where nobody reads it), then
// exit status 1.
[[noreturn]] void Fatal(const Error& err) {
  time_t now = ::time(nullptr);
  struct tm lt{};
  ::localtime_r(&now, &lt);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} fatal: {}\n", lt.tm_year + 1900, lt.tm_mon + 1,
                                 lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, err.Text());
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  qm::desktop::ShowFatal(line.substr(0, line.size() - 1));
  std::exit(1);
}

struct Options {
  bool hidden = false;  // start in the tray: no window
  bool serve = false;   // never open a window; the page's address is printed
  uint16_t port = 0;    // the page server's port; 0: any free one
};

qm::base::Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--hidden") {
      o.hidden = true;
    } else if (a == "--serve") {
      o.serve = true;
    } else if (a.starts_with("--serve=")) {
      std::string_view v = a.substr(8);
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port == 0 || port > 65535) {
        return qm::base::Failf("--serve: the port must be a number from 1 to 65535, got \"{}\"", v);
      }
      o.serve = true;
      o.port = static_cast<uint16_t>(port);
    }
  }
  return o;
}

// Another agent runs on this folder: ask it for its window, or say where its page is.
[[noreturn]] void SecondLaunch(const std::string& dir, const Options& o) {
  std::string urlFile = qm::base::JoinPath(dir, kURLFile);
  if (!o.serve && qm::ui::HaveDisplay()) {
    auto limit = qm::base::Context::WithTimeout(qm::base::Context::Background(), kAskLimit);
    if (auto r = qm::ui::AskToShow(limit.ctx, dir); !r) {
      Fatal(Error::Wrap("another agent holds this settings folder but did not answer", r.error()));
    }
    std::fputs("Quillmark is already running; its window was asked to come forward\n", stdout);
  } else {
    std::fputs(fmt::format("Quillmark is already running; its page address is in {}\n", urlFile).c_str(), stdout);
  }
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // "--version" answers before anything is set up: no folder, no log, no lock.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::fputs(fmt::format("quillmark {}\n", qm::version::Version).c_str(), stdout);
      return 0;
    }
  }
  // Before any thread starts, so that only the waiting thread below receives them.
  qm::base::CatchStopRequests();

  auto opts = ParseArgs(argc, argv);
  if (!opts) Fatal(opts.error());

  // The folder is claimed before anything else runs: two agents on one folder would both run the fiscal
  // queue.
  auto dir = qm::config::Dir();
  if (!dir) Fatal(Error::Wrap("resolve config dir", dir.error()));
  auto instance = [&]() -> qm::base::Result<std::unique_ptr<qm::ui::Instance>> {
    if (auto r = qm::base::MkdirAll(*dir, 0755); !r) return qm::base::Fail(Error::Wrap("create config dir", r.error()));
    return qm::ui::Claim(*dir);
  }();
  if (!instance) Fatal(Error::Wrap("claim the settings folder", instance.error()));
  if (!*instance) SecondLaunch(*dir, *opts);

  auto app = qm::app::New(false);
  if (!app) Fatal(app.error());
  qm::logging::Logger log = (*app)->Log;

  auto running = qm::base::Context::WithCancel(qm::base::Context::Background());

  std::unique_ptr<qm::ui::PageServer> server;
  std::unique_ptr<qm::ui::Window> window;
  // The desktop's facilities, each from its platform package.
  qm::ui::Desktop desktop{
      .NewTray = qm::tray::New,
      .AutostartEnabled = qm::autostart::Enabled,
      .AutostartEnable = qm::autostart::Enable,
      .AutostartDisable = qm::autostart::Disable,
      .OpenURI = [](const std::string& uri) { return qm::desktop::OpenURI(uri); },
      .ShowWindow =
          [&window] {
            if (window) window->Show();
          },
      .Quit = running.cancel,
      .Notify = qm::notify::Show,
  };
  qm::ui::UI bridge(**app, std::move(desktop));

  auto listening = qm::ui::ListenPage({.Port = opts->port, .Log = log},
                                      [&bridge](std::string_view op, const qm::base::Json& args) {
                                        return bridge.Call(op, args);
                                      });
  if (!listening) Fatal(Error::Wrap("page server", listening.error()));
  server = std::move(*listening);
  std::string url = server->URL();
  std::string urlFile = qm::base::JoinPath(*dir, kURLFile);
  if (auto r = qm::base::WriteFileAtomic(urlFile, url + "\n", 0600); !r) {
    log.Warn("cannot write the page address file", {{"error", r.error()}});
  }
  std::fputs((url + "\n").c_str(), stdout);
  std::fflush(stdout);
  log.Info("page server listening", {{"port", server->Port()}, {"address_file", urlFile}});

  if (!opts->serve && qm::ui::HaveDisplay()) {
    window = qm::ui::NewWindow(qm::ui::FindWindowProgram(), [&server] { return server->TicketURL(); },
                               log.With("component", "window"));
  }

  bridge.Startup([&server](std::string_view name, const qm::base::Json& payload) { server->Broadcast(name, payload); });
  if (auto r = (*instance)->Serve([&bridge, log] {
        log.Info("second launch asked for the window");
        bridge.showWindow();
      });
      !r) {
    log.Warn("cannot answer second launches", {{"error", r.error()}});
  }
  if (!opts->hidden) bridge.showWindow();

  // Signals end the run as the tray's Quit does. The waiting thread stays blocked after a Quit; the process
  // ends with it.
  std::thread([cancel = running.cancel] {
    // Written before the cancel, which the main thread's wait then sees.
    gStopRequest = qm::base::WaitStopRequest();
    cancel();
  }).detach();
  running.ctx.WaitDone();
  log.Info("shutting down", {{"reason", gStopRequest.empty() ? "quit" : gStopRequest}});

  auto limit = qm::base::Context::WithTimeout(qm::base::Context::Background(), kDrainLimit);
  bool drained = (*app)->Drain(limit.ctx);
  bridge.Shutdown();
  server->Stop();
  // Second launches are no longer answered before the window launcher goes; the lock goes with them, once
  // the connections are down.
  std::error_code ignored;
  std::filesystem::remove(qm::base::FsPath(urlFile), ignored);  // ours while the lock is held; the address dies with us
  instance->reset();
  window.reset();
  if (!drained) {
    // A job stuck past the limit still uses the services: leave without tearing them down under it.
    log.Error("jobs still running at exit, leaving them");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
