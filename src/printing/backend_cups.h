// The print backend on CUPS (libcups): printers are the scheduler's destinations, the default one marked;
// a PDF is submitted with media=<paper>, print-scaling=none and fit-to-page off, so that A6 labels come out
// at their own size. A scheduler that cannot be reached is the "print_backend_missing" case.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "logging/logger.h"
#include "printing/backend.h"

namespace qm::printing {

struct CupsSettings {
  // The scheduler's address: "host:port", "[v6 address]:port" or a domain socket path; empty means the one
  // libcups is configured for (CUPS_SERVER, client.conf, else the local socket).
  std::string Server;
  // The longest one print submission may take, from connecting to the scheduler's answer.
  std::chrono::milliseconds SubmitLimit{60'000};
};

std::shared_ptr<Backend> NewCupsBackend(const logging::Logger& log, CupsSettings settings = {});

}  // namespace qm::printing
