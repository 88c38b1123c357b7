// The agent's entry point. It builds the application (folder, logging, endpoints, settings, printing,
// fiscal register, both server connections) and, until the desktop shell exists, runs headless: both
// connections, print jobs and fiscal tasks, until SIGINT or SIGTERM. Then it stops taking new work, gives
// running jobs up to 10 s to finish (a receipt cut in the middle is worse than a slow exit), disconnects and
// exits 0. A failure to build the application ends the process with one "fatal:" line and status 1.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stop.h"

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

constexpr auto kDrainLimit = std::chrono::seconds(10);

}  // namespace

int main(int argc, char** argv) {
  qm::base::CatchStopRequests();

  // "--hidden" starts the window hidden; without a window the agent runs the same either way.
  bool hidden = false;
  for (int i = 1; i < argc; ++i) hidden = hidden || std::string_view(argv[i]) == "--hidden";

  auto app = qm::app::New(false);
  if (!app) Fatal(app.error());
  (*app)->Log.Info("running without a window", {{"hidden", hidden}});
  (*app)->Start();

  std::string request = qm::base::WaitStopRequest();
  (*app)->Log.Info("shutting down", {{"signal", request}});

  auto limit = qm::base::Context::WithTimeout(qm::base::Context::Background(), kDrainLimit);
  bool drained = (*app)->Drain(limit.ctx);
  (*app)->Stop();
  if (!drained) {
    // A job stuck past the limit still uses the services: leave without tearing them down under it.
    (*app)->Log.Error("jobs still running at exit, leaving them");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  app->reset();
  return 0;
}
