// The print backend: the only piece of the agent that touches printers. It lists the installed printers,
// checks that a named printer exists and prints a PDF file silently on it. The print manager and the
// diagnostics report reach it only through these operations.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logger.h"

namespace qm::printing {

// One installed printer as the window sees it.
struct Printer {
  std::string Name;
  bool IsDefault = false;
  std::string Status;  // left out of the JSON when empty

  // {"name", "isDefault"[, "status"]}
  base::Json ToJson() const;
  bool operator==(const Printer&) const = default;
};

// One print request.
struct Options {
  std::string PDFPath;
  std::string PrinterName;
  std::string PaperSize;  // a paper name such as "A6"; empty means "A6"
  bool Landscape = false;  // not acted on: every caller prints portrait
};

// Any thread may call; several prints may run at once.
class Backend {
 public:
  virtual ~Backend() = default;
  // Describes the backend's state for the diagnostics report.
  virtual std::map<std::string, std::string> Details(const base::Context& ctx) const = 0;
  virtual base::Result<std::vector<Printer>> List(const base::Context& ctx) const = 0;
  virtual std::string Name() const = 0;
  // Every failure is an application error: "print_backend_missing", "printer_missing" or "print_failed".
  virtual base::Result<void> Print(const base::Context& ctx, const Options& opts) const = 0;
};

// The platform's backend (CUPS on Linux), logging with log.
std::shared_ptr<Backend> NewBackend(const logging::Logger& log);

// The value shown when the print system cannot be found.
inline constexpr std::string_view kNotFound = "NOT FOUND — printing cannot work";

}  // namespace qm::printing
