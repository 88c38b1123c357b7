// Go-style %q quoting, the one used in every error and log text that quotes a value.
#pragma once

#include <string>
#include <string_view>

namespace qm::base {

// Double quotes around s; \" \\ \a \b \f \n \r \t \v escaped; non-printable characters as \uNNNN or
// \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Decodes one UTF-8 character at s[i]; returns the code point and its length, or -1 and 1 for an invalid
// byte sequence (which then counts as one character).
struct Rune {
  char32_t cp;  // U+FFFD stand-in when invalid
  int len;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendUTF8(std::string& out, char32_t cp);

// Unicode white space: ASCII blanks and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t c);
// s without leading and trailing Unicode white space; bytes that are not valid UTF-8 are never trimmed.
std::string_view TrimSpace(std::string_view s);

}  // namespace qm::base
