// Windows-1250 through the system's converter, with best-fit mapping off: a character the code page lacks
// fails the conversion instead of turning into a look-alike or a question mark.
#include "base/quote.h"
#include "base/win.h"
#include "wire/charset.h"

namespace qm::wire {

namespace {

constexpr UINT kCodePage = 1250;

// The converted text, or nothing when a character had no place in the code page.
std::optional<std::string> Convert(const std::wstring& w) {
  if (w.empty()) return std::string();
  BOOL usedDefault = FALSE;
  int n = ::WideCharToMultiByte(kCodePage, WC_NO_BEST_FIT_CHARS, w.c_str(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  n = ::WideCharToMultiByte(kCodePage, WC_NO_BEST_FIT_CHARS, w.c_str(), static_cast<int>(w.size()), out.data(), n,
                            nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

base::Result<std::string> ToWindows1250(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8) ascii = ascii && c < 0x80;
  if (ascii) return std::string(utf8);

  for (size_t i = 0; i < utf8.size();) {
    base::Rune r = base::DecodeRune(utf8, i);
    if (!r.valid) return base::Failf("windows-1250: invalid UTF-8 at byte {}", i);
    i += static_cast<size_t>(r.len);
  }
  if (auto out = Convert(base::win::Widen(utf8))) return *out;
  // Name the first character that has no place in the code page.
  for (size_t i = 0; i < utf8.size();) {
    base::Rune r = base::DecodeRune(utf8, i);
    std::string_view ch = utf8.substr(i, static_cast<size_t>(r.len));
    if (!Convert(base::win::Widen(ch))) {
      return base::Failf("windows-1250: cannot represent {} (U+{:04X}) at byte {}", base::Quote(ch),
                         static_cast<uint32_t>(r.cp), i);
    }
    i += static_cast<size_t>(r.len);
  }
  return base::Fail("windows-1250: conversion failed");
}

}  // namespace qm::wire
