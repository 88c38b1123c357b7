// The agent's entry point: resolves the per-user folder, sets up logging, resolves the server endpoints and
// loads the settings, then runs until SIGINT or SIGTERM. A folder or settings file that cannot be used ends
// the process with one "fatal:" line on standard error and status 1.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "config/config.h"
#include "envcfg/envcfg.h"
#include "logging/logging.h"

namespace {

using qm::base::Error;

// "2006/01/02 15:04:05 fatal: <error>" on standard error, then exit status 1.
[[noreturn]] void Fatal(const Error& err) {
  time_t now = ::time(nullptr);
  struct tm lt{};
  ::localtime_r(&now, &lt);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} fatal: {}\n", lt.tm_year + 1900, lt.tm_mon + 1,
                                 lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, err.Text());
  std::fputs(line.c_str(), stderr);
  std::exit(1);
}

}  // namespace

int main() {
  // Blocked before any thread starts, so that every thread inherits the mask and only sigwait receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto dir = qm::config::Dir();
  if (!dir) Fatal(Error::Wrap("resolve config dir", dir.error()));
  auto logs = qm::logging::New(*dir, false);
  qm::envcfg::Load(logs.Log);
  auto store = qm::config::NewManager(*dir, logs.Log);
  if (auto cfg = store->Load(); !cfg) Fatal(Error::Wrap("load config", cfg.error()));

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
