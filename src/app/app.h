// The application object: every long-lived service of the agent, wired together in a fixed order, and the
// one event outlet through which the subsystems tell the window what happened. Nothing is connected until
// Start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apiclient/apiclient.h"
#include "app/cashws.h"
#include "app/fiscal_executor.h"
#include "app/printerws.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "config/config.h"
#include "diag/diag.h"
#include "app/events.h"
#include "envcfg/envcfg.h"
#include "i18n/i18n.h"
#include "journal/journal.h"
#include "logging/logging.h"
#include "printing/printing.h"
#include "updater/updater.h"
#include "wsclient/wsclient.h"

namespace qm::app {

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  envcfg::Env Env;
  logging::Logger Log{logging::Default()};    // the root logger, without a component
  std::shared_ptr<logging::RingHandler> Logs;  // the ring the window shows
  std::string Dir;                            // the per-user configuration folder
  std::shared_ptr<config::Manager> Config;
  std::unique_ptr<printing::Manager> Printing;
  std::unique_ptr<FiscalExecutor> Fiscal;
  std::unique_ptr<apiclient::Client> API;
  std::unique_ptr<apiclient::Idempotency> Dedup;
  std::unique_ptr<journal::Journal> Journal;  // in Dir; used by Cash
  std::unique_ptr<i18n::Translator> T;
  std::unique_ptr<updater::Updater> Updater;
  // Print jobs and fiscal tasks run here. The destructor first lets every accepted job finish (they use the
  // connections to reply); then the connections go, then these groups, then the services.
  std::unique_ptr<base::TaskGroup> Jobs;
  std::unique_ptr<base::TaskGroup> FiscalTasks;
  std::unique_ptr<CashChannel> Cash;
  std::unique_ptr<wsclient::Client> PrinterWS;
  std::unique_ptr<wsclient::Client> CashWS;

  // Replaces the event sink; an empty sink silences events.
  void SetEventSink(EventFunc sink);
  // Hands an event to the sink, if any, on the calling thread and outside the lock.
  void emit(std::string_view name, const base::Json& payload) const;

  // Asks the print connection, then the cash connection, to connect.
  void Start();
  // Disconnects both connections.
  void Stop();
  // Disconnects both and connects them again.
  void Reconnect();
  // Stops taking new print jobs and fiscal tasks, drops the fiscal tasks not yet started (the server
  // delivers them again) and waits, until ctx ends, for the print jobs accepted and the fiscal task
  // running. True when none is left.
  bool Drain(const base::Context& ctx);

  // The diagnostics report's view of this application.
  std::unique_ptr<diag::Source> Diagnostics() const;

 private:
  friend base::Result<std::unique_ptr<App>> New(bool console);
  App();

  // The narrow views the channels use of the print manager and the queue client.
  struct Adapters;
  std::unique_ptr<Adapters> adapters_;
  mutable std::mutex sinkMu_;
  EventFunc eventSink_;
};

// Builds the application: folder, logging, endpoints, settings, printing, fiscal executor, queue client,
// duplicate filter and fiscal journal, translator, updater, and the two connections, not yet connected.
base::Result<std::unique_ptr<App>> New(bool console);

// The diagnostics source over an App.
class DiagSource final : public diag::Source {
 public:
  explicit DiagSource(const App& app) : app(app) {}
  std::string ConfigDir() const override;
  std::map<std::string, std::string> Endpoints() const override;
  std::string LogPath() const override;
  std::pair<std::string, std::map<std::string, std::string>> PrintBackend() const override;
  base::Result<std::vector<std::string>> Printers() const override;
  base::Result<std::string> RedactedConfig() const override;
  base::Result<std::vector<std::string>> SerialPorts() const override;
  std::map<std::string, std::string> Statuses() const override;
  std::string Version() const override;

 private:
  const App& app;
};

}  // namespace qm::app
