/*
 * Escapes notification text for Linux servers that read markup and for the Windows toast's XML.
 */
#include "notify/notify.h"

namespace qm::notify {

std::string escapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      // Input "&lt;" becomes "&amp;lt;", so it displays as typed.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qm::notify
