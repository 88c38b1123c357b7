// The request to stop the process from outside: SIGINT and SIGTERM on POSIX; Ctrl+C, Ctrl+Break, closing the
// console, log-off and system shutdown on Windows.
#pragma once

#include <string>

namespace qm::base {

// Takes the requests over so that only WaitStopRequest sees them. Call before any thread starts.
void CatchStopRequests();
// Blocks until a request arrives; returns its name ("SIGTERM", "CTRL_C_EVENT").
std::string WaitStopRequest();

}  // namespace qm::base
