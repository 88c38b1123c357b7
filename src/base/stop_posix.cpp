#include <signal.h>

#include "base/stop.h"

namespace qm::base {

namespace {

sigset_t StopSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

}  // namespace

void CatchStopRequests() {
  // Blocked before any thread starts, so that every thread inherits the mask and only sigwait receives them.
  sigset_t s = StopSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

std::string WaitStopRequest() {
  sigset_t s = StopSet();
  int sig = 0;
  sigwait(&s, &sig);
  return sig == SIGTERM ? "SIGTERM" : "SIGINT";
}

}  // namespace qm::base
