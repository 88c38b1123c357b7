// The print backend on Windows: printers from the spooler (EnumPrintersW, GetDefaultPrinterW) and silent PDF
// printing through the external SumatraPDF program, found afresh on every call, run with a hidden window,
// its output captured, and killed when it runs past its limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"
#include "printing/backend.h"

namespace qm::printing {

struct SumatraSettings {
  // The folder searched first; unset means the agent's own executable's folder.
  std::optional<std::string> ExeFolder;
  // The longest one SumatraPDF run may take before it is killed.
  std::chrono::milliseconds Limit{60'000};
  // The installed printers' names; unset means the spooler's list.
  std::function<base::Result<std::vector<std::string>>()> PrinterNames;
};

std::shared_ptr<Backend> NewSumatraBackend(const logging::Logger& log, SumatraSettings settings = {});

}  // namespace qm::printing
