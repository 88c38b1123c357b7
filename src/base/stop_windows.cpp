#include <windows.h>

#include <atomic>

#include "base/stop.h"

namespace qm::base {

namespace {

HANDLE g_requested = nullptr;
std::atomic<DWORD> g_kind{CTRL_C_EVENT};

BOOL WINAPI OnCtrl(DWORD kind) {
  g_kind = kind;
  ::SetEvent(g_requested);
  // Closing the console, log-off and shutdown end the process when the handler returns: give the agent
  // the time Windows allows to finish its jobs (the process ends at exit anyway).
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void CatchStopRequests() {
  g_requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnCtrl, TRUE);
}

std::string WaitStopRequest() {
  ::WaitForSingleObject(g_requested, INFINITE);
  switch (g_kind.load()) {
    case CTRL_C_EVENT: return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT: return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT: return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT: return "CTRL_LOGOFF_EVENT";
    default: return "CTRL_SHUTDOWN_EVENT";
  }
}

}  // namespace qm::base
