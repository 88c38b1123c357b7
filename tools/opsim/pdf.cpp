/*
 * Builds a one-page PDF by hand, without a PDF library. The page's drawing commands are collected
 * first, because the stream object has to state their length; then five numbered objects are
 * written one after the other, with the byte offset of each recorded for the cross-reference table
 * at the end. The objects refer to each other by number, so their order in the list is fixed.
 */
#include "opsim/pdf.h"

#include <fmt/format.h>

namespace qm::opsim {
namespace {

// A PDF literal string: printable ASCII, with the three special characters escaped.
std::string Literal(std::string_view s) {
  std::string out = "(";
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c >= 0x20 && c < 0x7f) {
      out += c;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      out += '?';  // one mark per UTF-8 character, none for continuation bytes
    }
  }
  return out + ")";
}

}  // namespace

std::string MakePdf(std::string_view title, const std::vector<std::string>& lines) {
  constexpr double kWidth = 297.64, kHeight = 419.53;  // A6 in points
  std::string content;
  content += fmt::format("q 0.8 w 14 14 {:.2f} {:.2f} re S Q\n", kWidth - 28, kHeight - 28);
  content += fmt::format("BT /F1 16 Tf 28 {:.2f} Td {} Tj ET\n", kHeight - 52, Literal(title));
  // Td sets the first baseline and "14 TL" the line spacing that each T* below moves down by. Long
  // lines are not wrapped.
  content += fmt::format("BT /F1 10 Tf 28 {:.2f} Td 14 TL\n", kHeight - 80);
  for (const auto& l : lines) content += Literal(l) + " Tj T*\n";
  content += "ET\n";
  // A bar pattern drawn from the title, so that different documents look different.
  unsigned h = 2166136261u;
  for (char c : title) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  double x = 28;
  for (int i = 0; i < 40 && x < kWidth - 40; ++i) {
    // Two bits of the hash give a bar width of 1 to 4 points, and one other bit gives a gap of 1
    // or 3. The modulo keeps the shift at 28 or less, within a 32-bit value.
    double w = 1 + (h >> (i % 29) & 3);
    content += fmt::format("{:.1f} 40 {:.1f} 70 re f\n", x, w);
    x += w + 1 + (h >> ((i + 7) % 29) & 1) * 2;
  }

  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] /Resources << /Font << /F1 5 0 R >> >> "
                  "/Contents 4 0 R >>",
                  kWidth, kHeight),
      fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  };
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at its "N 0 obj" line. The header is 15
    // bytes long, which makes the first offset 15.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // A cross-reference entry must be exactly 20 bytes, so the zero padding and the space before the
  // newline both matter.
  for (size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

}  // namespace qm::opsim
