#include "printing/text.h"

#include "base/quote.h"

namespace qm::printing {

namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    base::Rune r = base::DecodeRune(s, start);
    if (!r.valid || !IsSpace(r.cp)) break;
    start += static_cast<size_t>(r.len);
  }
  // Scan forward to find the end of the last non-blank character: UTF-8 cannot be decoded backwards safely
  // when invalid bytes are mixed in.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    i += static_cast<size_t>(r.len);
    if (!r.valid || !IsSpace(r.cp)) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace qm::printing
