// Text helpers for matching printer slot labels.
#pragma once

#include <string>
#include <string_view>

namespace qm::printing {

// s with every character replaced by its Unicode simple lower-case mapping; bytes that are not valid UTF-8
// are kept as they are.
std::string ToLower(std::string_view s);

}  // namespace qm::printing
