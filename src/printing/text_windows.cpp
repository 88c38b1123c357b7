// Lower case through the system's own Unicode tables (LCMapStringEx with the invariant locale, so that the
// user's language does not change the result).
#include "base/quote.h"
#include "base/win.h"
#include "printing/text.h"

namespace qm::printing {

namespace {

void AppendLower(std::string& out, const std::string& valid) {
  if (valid.empty()) return;
  std::wstring w = base::win::Widen(valid);
  int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()), nullptr, 0,
                          nullptr, nullptr, 0);
  if (n <= 0) {
    out += valid;
    return;
  }
  std::wstring lower(static_cast<size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()), lower.data(), n,
                  nullptr, nullptr, 0);
  out += base::win::Narrow(lower);
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Runs of valid UTF-8 are mapped whole; a byte that is not part of one is kept as it is.
  std::string run;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.valid) {
      run.append(s.substr(i, static_cast<size_t>(r.len)));
    } else {
      AppendLower(out, run);
      run.clear();
      out += s[i];
    }
    i += static_cast<size_t>(r.len);
  }
  AppendLower(out, run);
  return out;
}

}  // namespace qm::printing
