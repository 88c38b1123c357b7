// The print backend on CUPS (libcups): printers are the scheduler's destinations, the default one marked;
// a PDF is submitted with media=<paper>, print-scaling=none and fit-to-page off, so that A6 labels come out
// at their own size. A scheduler that cannot be reached is the "print_backend_missing" case.
#pragma once

#include <memory>
#include <string>

#include "logging/logger.h"
#include "printing/backend.h"

namespace qm::printing {

// server: the scheduler's address, "host:port", "[v6 address]:port" or a domain socket path; empty means
// the scheduler libcups is configured for (CUPS_SERVER, client.conf, else the local socket).
std::shared_ptr<Backend> NewCupsBackend(const logging::Logger& log, std::string server = {});

}  // namespace qm::printing
