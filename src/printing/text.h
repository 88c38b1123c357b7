// Text helpers for matching printer slot labels.
#pragma once

#include <string>
#include <string_view>

namespace qm::printing {

// s without leading and trailing Unicode white space (ASCII blanks and controls \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// s with every character replaced by its Unicode simple lower-case mapping; bytes that are not valid UTF-8
// are kept as they are.
std::string ToLower(std::string_view s);

}  // namespace qm::printing
