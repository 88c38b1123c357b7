// ".env" files as a user or an installer writes them. The reading is compared with a plain model of the
// format: lines at line feeds (a carriage return before one dropped), blank lines and "#" lines skipped,
// the first "=" splits, key and value trimmed, the value's surrounding quote characters stripped, later
// lines winning, and a line over 64 KiB ending the file.
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "base/quote.h"
#include "envcfg/envcfg.h"
#include "support/support.h"

using namespace qm;

namespace {

std::map<std::string, std::string> Model(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > 64 * 1024) break;
    start = last ? text.size() : nl + 1;
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    out[std::string(key)] = std::string(value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static int fd = ::memfd_create("dotenv", MFD_CLOEXEC);
  fuzz::Check(fd >= 0, "memfd");
  fuzz::Check(::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "write memfd");
  std::map<std::string, std::string> got;
  envcfg::mergeDotEnv("/proc/self/fd/" + std::to_string(fd), got);
  auto want = Model(text);
  if (got != want) {
    std::string detail;
    for (auto& [k, v] : got) detail += "got  " + base::Quote(k) + "=" + base::Quote(v) + "\n";
    for (auto& [k, v] : want) detail += "want " + base::Quote(k) + "=" + base::Quote(v) + "\n";
    fuzz::Fail(".env reading matches the model", detail);
  }
  return 0;
}
