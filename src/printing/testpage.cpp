/*
 * Builds the test page as a single PDF string. Content writes the page's drawing commands, with
 * the printer name passed through sanitize, and buildTestPagePDF wraps them in five numbered
 * objects, then adds the cross-reference table and the trailer. Byte offsets are taken while the
 * string grows, so nothing may be inserted ahead of an object once its offset is recorded.
 */
#include "printing/testpage.h"

#include <ctime>

#include <fmt/format.h>

#include "base/quote.h"

namespace qm::printing {

namespace {

// A6 portrait in points, and the frame 20 points inside its edge.
constexpr double kPageW = 297.6, kPageH = 419.5;
// The page less 20 points on both sides: 297.6 - 40 = 257.6 and 419.5 - 40 = 379.5.
constexpr double kFrameW = 257.6, kFrameH = 379.5;

std::string LocalDateTime(base::SysTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Content(std::string_view printerName, base::SysTime now) {
  std::string c = "1 w\n";
  c += fmt::format("20 20 {:.1f} {:.1f} re S\n", kFrameW, kFrameH);
  struct Line {
    double size, y;
    std::string text;
  };
  const Line lines[] = {
      {20, 359.5, "Quillmark"},
      {13, 334.5, "TEST PAGE"},
      {9, 299.5, "Printer: " + sanitize(printerName)},
      {9, 283.5, "Date: " + LocalDateTime(now)},
      {9, 267.5, "Paper: A6 (105 x 148 mm), no scaling"},
      {9, 90.0, "If this page looks correct,"},
      {9, 76.0, "the printer is configured properly."},
  };
  // Each line is a text object of its own, so Td places it from the page origin at the lower left.
  // The parentheses in the paper line are balanced, which PDF allows without escapes.
  for (const auto& l : lines) c += fmt::format("BT /F1 {:.0f} Tf 32 {:.1f} Td ({}) Tj ET\n", l.size, l.y, l.text);
  // Lower-left corners of 20-point squares: the right pair starts at 257.6 and ends at 277.6, the
  // frame's right edge.
  const double corners[][2] = {{20.0, 20.0}, {kFrameW, 20.0}, {20.0, kFrameH}, {kFrameW, kFrameH}};
  for (const auto& p : corners) c += fmt::format("{:.1f} {:.1f} 20 20 re f\n", p[0], p[1]);
  return c;
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    i += static_cast<size_t>(r.len);
    if (r.valid && (r.cp == U'(' || r.cp == U')' || r.cp == U'\\')) {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (r.valid && r.cp >= 32 && r.cp <= 126) {
      out += static_cast<char>(r.cp);
    } else {
      out += '?';
    }
  }
  return out;
}

std::string buildTestPagePDF(std::string_view printerName, base::SysTime now) {
  // Built first because /Length must give its exact byte count; the newline added before endstream
  // is not part of it.
  std::string content = Content(printerName, now);
  // The position here gives the object number, counted from 1, so reordering would break
  // references such as "4 0 R".
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.1f} {:.1f}] /Contents 4 0 R "
                  "/Resources << /Font << /F1 5 0 R >> >> >>",
                  kPageW, kPageH),
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  size_t offsets[std::size(objects)];
  for (size_t i = 0; i < std::size(objects); ++i) {
    offsets[i] = pdf.size();
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n", std::size(objects) + 1);
  // Entries must be exactly 20 bytes, so the blank before the newline matters. Object 1 follows
  // the 9-byte header line and is listed as 0000000009 00000 n.
  pdf += "0000000000 65535 f \n";
  for (size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", std::size(objects) + 1, xref);
  return pdf;
}

}  // namespace qm::printing
