// Stand-in for the agent in the autostart test: "enable" writes the autostart entry for this very
// executable; started as the entry says ("--hidden"), it writes its own path and arguments to the FIFO
// named by QM_PROBE_OUT.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "autostart/autostart.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "enable") {
    auto r = qm::autostart::Enable();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  const char* out = std::getenv("QM_PROBE_OUT");
  if (!out) return 2;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (n < 0) return 3;
  std::string report(exe, static_cast<size_t>(n));
  for (int i = 1; i < argc; i++) report += std::string("\n") + argv[i];
  int fd = ::open(out, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 4;
  bool ok = ::write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
  ::close(fd);
  return ok ? 0 : 5;
}
