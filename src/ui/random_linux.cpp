/*
 * Makes random hex text from the Linux kernel's random source.
 */
#include <sys/random.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/osfile.h"
#include "ui/pageserver.h"

namespace qm::ui {

base::Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  size_t got = 0;
  while (got < n) {
    // May return fewer bytes than asked or be interrupted by a signal, so the loop continues at
    // got until n are there.
    ssize_t r = ::getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Failf("getrandom: {}", base::ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : buf) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace qm::ui
