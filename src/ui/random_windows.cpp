/*
 * Makes random hex text from the Windows system generator.
 */
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include <fmt/format.h>

#include "ui/pageserver.h"

namespace qm::ui {

base::Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  NTSTATUS st = ::BCryptGenRandom(nullptr, buf.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return base::Failf("BCryptGenRandom: status {:#x}", static_cast<unsigned long>(st));
  std::string out;
  out.reserve(2 * n);
  // Two digits for each byte, with a leading zero: 0x0a becomes "0a", so the length is 2n.
  for (unsigned char c : buf) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace qm::ui
