/*
 * Builds the agent's services, starts, stops and drains them, and answers the diagnostics report.
 * New creates them bottom up: logging and settings first, then printing, the register and the
 * queue client, then the worker groups, and last the two connections that feed those groups. What
 * happens to the work comes back as events through emit to whichever sink is set. Start, Stop,
 * Reconnect and Drain use the connections and groups without null checks, so they need an App that
 * New returned successfully.
 */
#include "app/app.h"

#include <filesystem>

#include "base/paths.h"
#include "version/version.h"
#include "wire/wire.h"

namespace qm::app {

namespace {

// Keeps only a reference, so the print manager must outlive it; App owns both and passes this one
// to the print connection.
class ManagerPrinter final : public DocumentPrinter {
 public:
  explicit ManagerPrinter(const printing::Manager& m) : m_(m) {}
  base::Result<void> DownloadAndPrint(const base::Context& ctx, std::string_view url,
                                      std::string_view label) const override {
    return m_.DownloadAndPrint(ctx, url, label);
  }

 private:
  const printing::Manager& m_;
};

class APIDeleter final : public QueueTaskDeleter {
 public:
  explicit APIDeleter(const apiclient::Client& c) : c_(c) {}
  base::Result<void> DeleteQueueTask(const base::Context& ctx, std::string_view uuid) override {
    return c_.DeleteQueueTask(ctx, uuid);
  }

 private:
  const apiclient::Client& c_;
};

// Print jobs download and spool; several may run at once. There is one register: fiscal tasks run one after
// another, since a receipt starts by cancelling whatever receipt is open and would void one in progress.
constexpr size_t kPrintWorkers = 16;
constexpr size_t kFiscalWorkers = 1;

}  // namespace

// Complete only in this file, so the constructor and destructor of App are defined below it: a
// unique_ptr member needs the full type to destroy what it holds.
struct App::Adapters {
  std::unique_ptr<ManagerPrinter> Printer;
  std::unique_ptr<APIDeleter> Deleter;
};

App::App() = default;

// The null checks are needed because New can fail before the groups exist, and the half-built App
// is still destroyed here.
App::~App() {
  // Accepted jobs finish first, while the connections they reply on still exist; then the connections stop
  // (their threads emit through this object), then the groups and the channel they fed.
  if (Jobs) Jobs->Shutdown(base::Context::Background());
  if (FiscalTasks) FiscalTasks->Shutdown(base::Context::Background());
  PrinterWS.reset();
  CashWS.reset();
  Cash.reset();
  FiscalTasks.reset();
  Jobs.reset();
}

void App::SetEventSink(EventFunc sink) {
  std::lock_guard<std::mutex> g(sinkMu_);
  eventSink_ = std::move(sink);
}

// The sink is copied under the lock and called after it is released, so a sink may itself call
// SetEventSink without deadlocking. In return, a sink that was just replaced can still receive an
// event already on its way.
void App::emit(std::string_view name, const base::Json& payload) const {
  EventFunc sink;
  {
    std::lock_guard<std::mutex> g(sinkMu_);
    sink = eventSink_;
  }
  if (sink) sink(name, payload);
}

void App::Start() {
  PrinterWS->Connect();
  CashWS->Connect();
  Log.Info("application started");
}

void App::Stop() {
  PrinterWS->Disconnect();
  CashWS->Disconnect();
  Log.Info("application stopped");
}

// Both connections go down before either comes up again.
void App::Reconnect() {
  PrinterWS->Disconnect();
  CashWS->Disconnect();
  PrinterWS->Connect();
  CashWS->Connect();
}

bool App::Drain(const base::Context& ctx) {
  // Both intakes close before anything is awaited, so that no receipt starts while the agent goes down
  // only to be cut off at the bound. Fiscal tasks that have not started are dropped: the server delivers
  // them again. Print jobs already acknowledged still run.
  Jobs->Close();
  FiscalTasks->Close();
  // Dropping comes after Close, so no new task can slip into the queue behind it.
  size_t dropped = FiscalTasks->DropQueued();
  Log.Info("work intake closed", {{"fiscal_tasks_dropped", static_cast<int64_t>(dropped)}});
  // Both waits are stored before they are combined; joined directly with &&, a print job that
  // outlasts ctx would skip the wait for the running fiscal task.
  bool jobs = Jobs->Shutdown(ctx);
  bool tasks = FiscalTasks->Shutdown(ctx);
  return jobs && tasks;
}

std::unique_ptr<diag::Source> App::Diagnostics() const { return std::make_unique<DiagSource>(*this); }

base::Result<std::unique_ptr<App>> New(bool console) {
  auto dir = config::Dir();
  if (!dir) return base::Fail(base::Error::Wrap("resolve config dir", dir.error()));

  // The constructor is private and New is a friend, so make_unique could not call it.
  std::unique_ptr<App> a(new App());
  a->Dir = *dir;
  auto logs = logging::New(a->Dir, console);
  a->Log = logs.Log;
  a->Logs = logs.Ring;
  a->Env = envcfg::Load(a->Log);

  a->Config = config::NewManager(a->Dir, a->Log);
  if (auto loaded = a->Config->Load(); !loaded) return base::Fail(base::Error::Wrap("load config", loaded.error()));

  std::shared_ptr<config::Manager> cfg = a->Config;
  // Reads the settings on each call, so a changed printer list is picked up without rebuilding the
  // manager. The captured shared_ptr keeps the settings alive as long as the callback.
  printing::SlotSource slots = [cfg] {
    std::vector<printing::Slot> out;
    for (const auto& s : cfg->Get().Printers) out.push_back({s.Label, s.Default});
    return out;
  };
  a->Printing = std::make_unique<printing::Manager>(printing::NewManager(slots, a->Log));
  a->Fiscal = std::make_unique<FiscalExecutor>(a->Config, a->Log);
  a->API = apiclient::New(a->Env.APIBaseURL, a->Log);
  // Remembers 1000 uuids; marking a 1001st different one forgets the least recently marked.
  a->Dedup = apiclient::NewIdempotency(1000);
  auto opened = journal::Journal::Open(a->Dir, a->Log);
  // An unopened journal ends startup, so the cash channel built below always has one to record
  // receipts in.
  if (!opened) return base::Fail(opened.error());
  a->Journal = std::move(*opened);
  a->T = std::make_unique<i18n::Translator>();
  a->T->SetLanguage(a->Config->Get().Language);
  updater::Settings us;
  us.APIBase = a->Env.UpdateAPIURL;
  us.LogDir = base::PathText(base::FsPath(logging::LogPath(a->Dir)).parent_path());
  a->Updater = std::make_unique<updater::Updater>(a->Env.UpdateRepo, std::string(version::Version), a->Log, us);

  a->adapters_ = std::make_unique<App::Adapters>();
  a->adapters_->Printer = std::make_unique<ManagerPrinter>(*a->Printing);
  a->adapters_->Deleter = std::make_unique<APIDeleter>(*a->API);
  a->Jobs = std::make_unique<base::TaskGroup>(kPrintWorkers);
  a->FiscalTasks = std::make_unique<base::TaskGroup>(kFiscalWorkers);

  // The raw pointer stays valid when the unique_ptr is returned, since only ownership moves and
  // not the object; the destructor ends the connections before the object goes.
  App* self = a.get();
  EventFunc emit = [self](std::string_view name, const base::Json& payload) { self->emit(name, payload); };
  a->PrinterWS = NewPrinterClient(a->Env.PrintWSURL, a->Config, *a->adapters_->Printer, *a->Jobs, a->Log, emit);
  a->Cash = std::make_unique<CashChannel>(a->Config, *a->Fiscal, a->adapters_->Deleter.get(), a->Dedup.get(),
                                          a->Log.With("component", "CashRegisterWebSocket"), emit);
  // Set before the cash connection exists, so no task can be handled without its record.
  a->Cash->Journal = a->Journal.get();
  a->CashWS = NewCashRegisterClient(a->Env.CashWSURL, a->Config, *a->Cash, *a->FiscalTasks, a->Log, emit);
  return a;
}

// The diagnostics source.

std::string DiagSource::ConfigDir() const { return app.Dir; }

std::map<std::string, std::string> DiagSource::Endpoints() const {
  return {{"printWs", app.Env.PrintWSURL},
          {"cashWs", app.Env.CashWSURL},
          {"apiBase", app.Env.APIBaseURL},
          {"updateRepo", app.Env.UpdateRepo}};
}

std::string DiagSource::LogPath() const { return logging::LogPath(app.Dir); }

std::pair<std::string, std::map<std::string, std::string>> DiagSource::PrintBackend() const {
  return {app.Printing->BackendName(), app.Printing->BackendDetails(base::Context::Background())};
}

base::Result<std::vector<std::string>> DiagSource::Printers() const {
  auto list = app.Printing->Printers(base::Context::Background());
  if (!list) return base::Fail(list.error());
  std::vector<std::string> out;
  for (const auto& p : *list) {
    // A default printer P with status "ready" gives "P  (system default)  [ready]"; an empty
    // status adds no brackets.
    std::string line = p.Name;
    if (p.IsDefault) line += "  (system default)";
    if (!p.Status.empty()) line += "  [" + p.Status + "]";
    out.push_back(std::move(line));
  }
  return out;
}

base::Result<std::string> DiagSource::RedactedConfig() const {
  // Works on its own copy, so masking the token leaves the live settings untouched.
  config::Config c = app.Config->Get();
  c.Token = diag::RedactToken(c.Token);
  return config::Encode(c);
}

base::Result<std::vector<std::string>> DiagSource::SerialPorts() const { return wire::ListSerialPorts(); }

std::map<std::string, std::string> DiagSource::Statuses() const {
  return {{"printerWs", app.PrinterWS->Status()},
          {"cashWs", app.CashWS->Status()},
          {"protocol", app.Config->Get().CashRegister.Protocol}};
}

std::string DiagSource::Version() const { return std::string(version::Version); }

}  // namespace qm::app
