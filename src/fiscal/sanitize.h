// Cleaning of item names before they reach a register: the registers take plain ASCII, so Polish letters
// lose their diacritics and everything else that is not a letter, digit or blank becomes a blank.
#pragma once

#include <string>
#include <string_view>

namespace qm::fiscal {

// The cleaned name: Polish letters mapped to plain ones, A-Z a-z 0-9 and blanks kept, any other character
// (an invalid UTF-8 sequence counting as one) a blank; runs of blanks collapsed, blanks at the ends removed,
// then cut to max characters when max > 0 (the cut may leave a blank at the end). An empty name or an empty
// result gives fallback.
std::string SanitizeName(std::string_view name, int max, std::string_view fallback);

// s with every run of blanks (U+0020) reduced to one blank.
std::string collapseSpaces(std::string_view s);

// At most max characters from the start of s (none when max <= 0). Characters are UTF-8; a byte sequence
// that is not valid UTF-8 counts as one character.
std::string truncateRunes(std::string_view s, int max);

}  // namespace qm::fiscal
