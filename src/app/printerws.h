// The print channel: the agent's half of the print protocol. On every connection it sends the printer
// token; it answers keep-alive pings, stops reconnecting when the server rejects the token, and turns each
// print request into a print job whose result goes back to the server and to the window.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/events.h"
#include "base/tasks.h"
#include "config/config.h"
#include "logging/logger.h"
#include "printing/printing.h"
#include "wsclient/wsclient.h"

namespace qm::app {

// What a print job needs from the print manager.
class DocumentPrinter {
 public:
  virtual ~DocumentPrinter() = default;
  virtual base::Result<void> DownloadAndPrint(const base::Context& ctx, std::string_view url,
                                              std::string_view label) const = 0;
};

// The print connection on url, not yet connected. Jobs run on `jobs`, which must outlive the client.
std::unique_ptr<wsclient::Client> NewPrinterClient(std::string url, std::shared_ptr<config::Manager> cfg,
                                                   const DocumentPrinter& printer, base::TaskGroup& jobs,
                                                   const logging::Logger& log, EventFunc emit);

// The print connection's settings and callbacks, which NewPrinterClient gives its client.
wsclient::Config printerConfig(std::string url, std::shared_ptr<config::Manager> cfg, const DocumentPrinter& printer,
                               base::TaskGroup& jobs, const logging::Logger& log, EventFunc emit);

// Sends the token from the settings as one text frame and logs it masked.
void sendToken(wsclient::Client& c, config::Manager& cfg, const logging::Logger& log);

// The token as the log shows it: its first ten bytes and "...", or "..." alone for ten bytes or fewer.
std::string maskToken(std::string_view token);

// The slot for a bare document URL: "Factura Printer" for invoices, else "Label Printer".
std::string labelFromURL(std::string_view url);

// Takes a print request on: logs it and acknowledges it with "print_status" before anything else.
void acknowledgePrintLabel(wsclient::Client& c, const logging::Logger& log);

// Runs one acknowledged print job to its end: decode, "job:received", download and print, then
// "print_result" to the server and "job:done" or "job:failed" to the window.
void handlePrintLabel(wsclient::Client& c, std::string_view data, const DocumentPrinter& printer,
                      const logging::Logger& log, const EventFunc& emit);

// The exact notice with which the server rejects the token.
inline constexpr std::string_view InvalidTokenNotice = "Invalid printer token";

// What both connections share: the token after each connection, "ws:status" events named `channel`,
// answers to pings, and the invalid-token notice, which stops reconnecting. Every other message goes to
// onMessage with the connection's logger; an empty emit drops events.
using MessageFunc = std::function<void(wsclient::Client&, const wsclient::Message&, const logging::Logger&)>;
wsclient::Config channelConfig(std::string name, std::string channel, std::string url,
                               std::shared_ptr<config::Manager> cfg, const logging::Logger& log, EventFunc emit,
                               MessageFunc onMessage);

}  // namespace qm::app
