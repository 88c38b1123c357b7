#include <iconv.h>

#include <cerrno>

#include "base/quote.h"
#include "wire/charset.h"

namespace qm::wire {

base::Result<std::string> ToWindows1250(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8) ascii = ascii && c < 0x80;
  if (ascii) return std::string(utf8);

  // A descriptor keeps conversion state, so each call opens its own; non-ASCII lines are rare.
  iconv_t cd = ::iconv_open("WINDOWS-1250", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::Fail("windows-1250: converter not available");
  std::string out(utf8.size(), '\0');  // never longer: each character becomes one byte
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = out.data();
  size_t outLeft = out.size();
  size_t rc = ::iconv(cd, &in, &inLeft, &o, &outLeft);
  int err = errno;
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) {
    size_t at = utf8.size() - inLeft;
    base::Rune r = base::DecodeRune(utf8, at);
    if (err == EILSEQ && r.valid) {
      return base::Failf("windows-1250: cannot represent {} (U+{:04X}) at byte {}", base::Quote(utf8.substr(at, r.len)),
                         static_cast<uint32_t>(r.cp), at);
    }
    return base::Failf("windows-1250: invalid UTF-8 at byte {}", at);
  }
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace qm::wire
