// Lower case through the C library's Unicode tables (the C.UTF-8 locale, independent of the user's locale).
#include <locale.h>
#include <wctype.h>

#include "base/quote.h"
#include "printing/text.h"

namespace qm::printing {

namespace {

locale_t UTF8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t LowerRune(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  locale_t loc = UTF8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.valid) {
      base::AppendUTF8(out, LowerRune(r.cp));
    } else {
      out += s[i];
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

}  // namespace qm::printing
