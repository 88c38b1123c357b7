#include <unistd.h>

#include <climits>

#include "diag/platform.h"

namespace qm::diag {

std::string BuildPlatform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/unknown";
#endif
}

std::optional<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

// The kernel's version says little about a desk machine: the build platform line covers it.
std::optional<std::string> OSVersion() { return std::nullopt; }

std::FILE* OpenForReading(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

}  // namespace qm::diag
