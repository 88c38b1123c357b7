/*
 * Builds the print connection's callbacks and carries out the jobs that arrive on it.
 * channelConfig installs the shared behaviour and hands remaining messages to the handler from
 * printerConfig, which brings bare links and print_label messages into one JSON form and queues
 * them on the task group. handlePrintLabel then runs as a job, apart from the reading thread. Jobs
 * hold the client and the printer by reference, so both must stay alive until the queued jobs have
 * ended.
 */
#include "app/printerws.h"

#include <chrono>

#include "apperr/apperr.h"
#include "base/timefmt.h"

namespace qm::app {

int64_t nowMillis() { return base::NowMillis(); }

// Lets the code below emit without testing first: calling an empty std::function throws
// std::bad_function_call.
EventFunc orNoop(EventFunc f) {
  if (f) return f;
  return [](std::string_view, const base::Json&) {};
}

std::string maskToken(std::string_view token) {
  if (token.size() <= 10) return "...";
  return std::string(token.substr(0, 10)) + "...";
}

std::string labelFromURL(std::string_view url) {
  // The match is case-sensitive and may fall anywhere in the URL.
  return url.find("/invoices/") != std::string_view::npos ? "Factura Printer" : "Label Printer";
}

void sendToken(wsclient::Client& c, config::Manager& cfg, const logging::Logger& log) {
  // Read on each call, so a token changed in the settings is used from the next connection on.
  std::string token = cfg.Get().Token;
  c.SendText(token);
  log.Info("token sent", {{"token", maskToken(token)}});
}

void acknowledgePrintLabel(wsclient::Client& c, const logging::Logger& log) {
  log.Info("print label request received");
  c.SendJSON("print_status", base::Json{{"status", "received"}, {"timestamp", nowMillis()}});
}

// Decoding and printing failures meet in the shared tail, so each path sends one "print_result".
// An unreadable request skips "job:received", so the window can get "job:failed" for an id it has
// not seen before.
void handlePrintLabel(wsclient::Client& c, std::string_view data, const DocumentPrinter& printer,
                      const logging::Logger& log, const EventFunc& emit) {
  int64_t id = nowMillis();
  std::string url, label;
  std::optional<base::Error> failure;

  auto parsed = base::ParseInput(data);
  bool readable = parsed && parsed->is_object() && base::ReadString(*parsed, "pdf_url", url, "pdf_url") &&
                  base::ReadString(*parsed, "printer_label", label, "printer_label");
  // An empty url is refused like unreadable data, while an empty label is accepted and becomes the
  // slot "label".
  if (!readable || url.empty()) {
    failure = apperr::Error(apperr::InvalidPayload, "Invalid print_label data: missing pdf_url");
  } else {
    std::string slot = label.empty() ? "label" : label;
    emit("job:received", base::Json{{"id", id}, {"url", url}, {"label", slot}});
    if (auto r = printer.DownloadAndPrint(base::Context::Background(), url, slot); !r) {
      failure = r.error();
    } else {
      log.Info("print job completed successfully", {{"url", url}});
      emit("job:done", base::Json{{"id", id}, {"url", url}, {"label", slot}});
      c.SendJSON("print_result", base::Json{{"status", "success"}, {"timestamp", nowMillis()}});
      return;
    }
  }
  // The success path has returned by now, so failure is set whenever this line is reached.
  auto p = apperr::ToPayload(*failure);
  log.Error("print job failed", {{"error", p.Message}, {"code", p.Code}});
  emit("job:failed", base::Json{{"id", id}, {"url", url}, {"label", label}, {"error", p.ToJson()}});
  c.SendJSON("print_result", base::Json{{"error", p.Message}, {"status", "error"}, {"timestamp", nowMillis()}});
}

wsclient::Config channelConfig(std::string name, std::string channel, std::string url,
                               std::shared_ptr<config::Manager> cfg, const logging::Logger& log, EventFunc emit,
                               MessageFunc onMessage) {
  emit = orNoop(std::move(emit));
  // Must run before name is moved into wc.Name below.
  logging::Logger clog = log.With("component", name);
  wsclient::Config wc;
  wc.Name = std::move(name);
  wc.URL = std::move(url);
  wc.ReconnectInterval = std::chrono::seconds(5);
  wc.Log = log;
  // The callbacks outlive this call, so they capture their own copies, including a share of the
  // settings manager.
  wc.OnConnected = [cfg, clog](wsclient::Client& c) { sendToken(c, *cfg, clog); };
  wc.OnStatusChange = [emit, channel](const wsclient::Status& s) {
    emit("ws:status", base::Json{{"name", channel}, {"status", s}});
  };
  wc.OnMessage = [clog, emit, channel, onMessage = std::move(onMessage)](wsclient::Client& c,
                                                                        const wsclient::Message& m) {
    if (m.Type == "ping") {
      c.SendJSON("pong", base::Json{{"timestamp", nowMillis()}});
    } else if (m.Type == "text" && m.Raw == InvalidTokenNotice) {
      clog.Error("invalid printer token - stopping reconnection");
      emit("ws:invalid-token", base::Json{{"name", channel}});
      c.Disconnect();
    } else {
      onMessage(c, m, clog);
    }
  };
  return wc;
}

wsclient::Config printerConfig(std::string url, std::shared_ptr<config::Manager> cfg, const DocumentPrinter& printer,
                               base::TaskGroup& jobs, const logging::Logger& log, EventFunc emit) {
  // Needed here as well, because jobs use this emit directly; channelConfig's second pass returns
  // a non-empty function unchanged.
  emit = orNoop(std::move(emit));
  auto onMessage = [&printer, &jobs, emit](wsclient::Client& c, const wsclient::Message& m,
                                          const logging::Logger& clog) {
    // The data is taken by value and moved into the job, which may run after the message is gone.
    auto startJob = [&](std::string data) {
      // The acknowledgement leaves at once, on this reading thread, whatever the queue of jobs holds.
      bool taken = jobs.Go([&c, data = std::move(data), &printer, clog,
                            emit] { handlePrintLabel(c, data, printer, clog, emit); },
                           [&] { acknowledgePrintLabel(c, clog); });
      if (!taken) clog.Warn("agent is shutting down, print request not taken");
    };
    if (m.Type == "text") {
      // A link is wrapped in the JSON a print_label message carries, so both take the same
      // decoding path. A link containing "/invoices/" gets the label "Factura Printer". Other text
      // is dropped without a log record.
      if (m.Raw.starts_with("http")) {
        startJob(base::Dump(base::Json{{"pdf_url", m.Raw}, {"printer_label", labelFromURL(m.Raw)}}));
      }
    } else if (m.Type == "print_label") {
      startJob(m.Data);
    } else {
      clog.Info("unknown message type", {{"type", m.Type}});
    }
  };
  return channelConfig("PrinterWebSocket", "printer", std::move(url), std::move(cfg), log, emit, onMessage);
}

std::unique_ptr<wsclient::Client> NewPrinterClient(std::string url, std::shared_ptr<config::Manager> cfg,
                                                   const DocumentPrinter& printer, base::TaskGroup& jobs,
                                                   const logging::Logger& log, EventFunc emit) {
  return std::make_unique<wsclient::Client>(
      printerConfig(std::move(url), std::move(cfg), printer, jobs, log, std::move(emit)));
}

}  // namespace qm::app
