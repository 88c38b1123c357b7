// The print manager: resolves a printer slot (the logical printer the server names, "Label Printer") to an
// installed printer, runs one print job from a PDF URL (download, print at A6 without scaling, clean up),
// prints the built-in test page on a slot and lists the installed printers for the window.
// Any thread may call; several jobs may run at once, also on the same printer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "printing/backend.h"
#include "printing/downloader.h"

namespace qm::printing {

// One printer slot: its label as the server names it, and the installed printer chosen for it (empty while
// none has been chosen).
struct Slot {
  std::string Label;
  std::string Default;
};

// The current slot list, read afresh on every resolution so that a change saved in the settings applies
// to the next job. The application wires it to the configuration store; it must be safe to call from any
// thread.
using SlotSource = std::function<std::vector<Slot>()>;

class Manager {
 public:
  // The parts given as they are (tests use a fake backend and short pauses).
  Manager(std::shared_ptr<Backend> backend, SlotSource slots, Downloader dl, logging::Logger log);

  std::string BackendName() const;
  std::map<std::string, std::string> BackendDetails(const base::Context& ctx) const;
  // The installed printers; "printers_list_failed" when they cannot be read.
  base::Result<std::vector<Printer>> Printers(const base::Context& ctx) const;

  // Prints the document at url on the slot's printer; the temporary file is removed whatever happens.
  base::Result<void> DownloadAndPrint(const base::Context& ctx, std::string_view url, std::string_view label) const;
  // Prints the test page on the slot's printer.
  base::Result<void> PrintTestPage(const base::Context& ctx, std::string_view label) const;

  // The installed printer's name for a slot label: exact label first, then letter case ignored (the label
  // trimmed), then containment; "printer_not_selected" or "printer_slot_unknown" otherwise. Never falls
  // back to the system's default printer.
  base::Result<std::string> resolvePrinter(std::string_view label) const;

 private:
  std::shared_ptr<Backend> backend_;
  SlotSource cfg_;
  Downloader dl_;
  logging::Logger log_;
};

// The manager on the platform's backend, with the standard downloader (5 attempts, 1 s pauses, 10 s each).
// Without a logger the process-wide default is used; records carry "component" = "printing".
Manager NewManager(SlotSource slots, std::optional<logging::Logger> log = std::nullopt);

// A print error given a code when it has none along its chain: "print_failed" naming the printer.
base::Error wrapPrintError(const base::Error& err, std::string_view printer);

}  // namespace qm::printing
