// Bytes as the link logs show them: two lower-case hex digits each, separated by blanks ("02 4c 4f").
#pragma once

#include <string>
#include <string_view>

namespace qm::wire {

inline std::string HexBytes(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 3);
  for (unsigned char b : data) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace qm::wire
