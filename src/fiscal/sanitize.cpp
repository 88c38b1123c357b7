/*
 * Reduces a name to ASCII letters, digits and single blanks in a fixed order: map each character,
 * collapse blanks, trim the ends, cut to length. Collapsing and trimming come before the cut so
 * that surplus blanks don't use up the limit.
 */
#include "fiscal/sanitize.h"

#include "base/quote.h"

namespace qm::fiscal {

namespace {

// The plain letter for a Polish letter with a diacritic, or 0.
char PlainLetter(char32_t c) {
  switch (c) {
    case U'ą': return 'a';
    case U'Ą': return 'A';
    case U'ć': return 'c';
    case U'Ć': return 'C';
    case U'ę': return 'e';
    case U'Ę': return 'E';
    case U'ł': return 'l';
    case U'Ł': return 'L';
    case U'ń': return 'n';
    case U'Ń': return 'N';
    case U'ó': return 'o';
    case U'Ó': return 'O';
    case U'ś': return 's';
    case U'Ś': return 'S';
    case U'ź': return 'z';
    case U'Ź': return 'Z';
    case U'ż': return 'z';
    case U'Ż': return 'Z';
    default: return 0;
  }
}

// Tabs and control characters fail this test and become blanks, which keeps the register
// protocols' field separators out of names.
bool Kept(char32_t c) {
  return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).len) ++n;
  return n;
}

}  // namespace

std::string collapseSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

std::string truncateRunes(std::string_view s, int max) {
  size_t i = 0;
  // Steps by whole characters, so the cut can't fall inside a multi-byte sequence.
  for (int n = 0; n < max && i < s.size(); ++n) i += base::DecodeRune(s, i).len;
  return std::string(s.substr(0, i));
}

std::string SanitizeName(std::string_view name, int max, std::string_view fallback) {
  if (name.empty()) return std::string(fallback);

  std::string mapped;
  mapped.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    base::Rune r = base::DecodeRune(name, i);
    i += r.len;
    // Each decoded character gives one output character, a blank unless a case below replaces it:
    // "Żur/2" becomes "Zur 2".
    char c = ' ';
    if (r.valid && Kept(r.cp)) {
      c = static_cast<char>(r.cp);
    } else if (r.valid) {
      if (char plain = PlainLetter(r.cp)) c = plain;
    }
    mapped += c;
  }

  std::string s = collapseSpaces(mapped);
  size_t first = s.find_first_not_of(' ');
  // A name with nothing to keep, such as "***", is a single blank by now and gives the fallback.
  if (first == std::string::npos) return std::string(fallback);
  s = s.substr(first, s.find_last_not_of(' ') - first + 1);

  if (max > 0 && CountRunes(s) > static_cast<size_t>(max)) s = truncateRunes(s, max);
  if (s.empty()) return std::string(fallback);
  return s;
}

}  // namespace qm::fiscal
