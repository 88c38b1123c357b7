#include "tray/icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qm::tray {

namespace {

// The monogram's shapes on a 5×7 grid ('#' inked), a column of blank between letters.
constexpr std::array<std::string_view, 7> kQ{".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"};
constexpr std::array<std::string_view, 7> kM{"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"};
constexpr std::array<std::string_view, 7> kDot{".", ".", ".", ".", ".", ".", "#"};

// The monogram's cell grid: "Q", blank, "M", blank, "." — 13 columns, 7 rows.
constexpr int kCols = 13, kRows = 7;

bool Inked(int col, int row) {
  if (col < 5) return kQ[row][col] == '#';
  if (col == 5) return false;
  if (col < 11) return kM[row][col - 6] == '#';
  if (col == 11) return false;
  return kDot[row][0] == '#';
}

// The monogram's cells are size/16 pixels square (2 on the 32-pixel design, where the box starts at (3, 9));
// the box is centred on whole pixels so that sizes with whole cells have crisp letters.
struct Layout {
  double cell, left, top;
  explicit Layout(int size)
      : cell(size / 16.0),
        left(std::round((size - kCols * cell) / 2)),
        top(std::round((size - kRows * cell) / 2)) {}
  bool InkAt(double x, double y) const {  // pixel coordinates
    double cx = (x - left) / cell, cy = (y - top) / cell;
    if (cx < 0 || cy < 0 || cx >= kCols || cy >= kRows) return false;
    return Inked(static_cast<int>(cx), static_cast<int>(cy));
  }
};

uint8_t Mix(double a, double b, double t) { return static_cast<uint8_t>(std::lround(a + (b - a) * t)); }

void PutLE16(std::vector<uint8_t>& b, size_t at, unsigned v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

RGBA Picture::At(int x, int y) const {
  const uint8_t* p = &Pix[(static_cast<size_t>(y) * W + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void Picture::Set(int x, int y, RGBA c) {
  uint8_t* p = &Pix[(static_cast<size_t>(y) * W + x) * 4];
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

Picture renderProduct(int size) {
  Picture p(size, size);
  const Layout layout(size);
  // 4×4 samples per pixel give the coverage of the letters; where cells are whole pixels every sample of a
  // pixel falls into the same cell, so those sizes have no blended edges.
  constexpr int kSub = 4;
  for (int y = 0; y < size; y++) {
    for (int x = 0; x < size; x++) {
      double t = size > 1 ? static_cast<double>(x + y) / (2.0 * (size - 1)) : 0.0;
      double bg = 255.0 + (140.0 - 255.0) * t;
      int ink = 0;
      for (int sy = 0; sy < kSub; sy++) {
        for (int sx = 0; sx < kSub; sx++) {
          if (layout.InkAt(x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub)) ink++;
        }
      }
      uint8_t v = Mix(bg, 0.0, static_cast<double>(ink) / (kSub * kSub));
      p.Set(x, y, {v, v, v, 255});
    }
  }
  return p;
}

RGBA markerColor(std::string_view state) {
  if (state == "ok") return {16, 185, 129, 255};
  if (state == "warn") return {245, 158, 11, 255};
  return {239, 68, 68, 255};
}

std::string_view iconState(std::string_view printer, std::string_view cash) {
  if (printer == "connected" && cash == "connected") return "ok";
  if (printer == "error" || cash == "error") return "problem";
  return "warn";
}

void rect(Picture& p, int x0, int y0, int x1, int y1, RGBA c) {
  int left = std::clamp(std::min(x0, x1), 0, p.W), right = std::clamp(std::max(x0, x1), 0, p.W);
  int top = std::clamp(std::min(y0, y1), 0, p.H), bottom = std::clamp(std::max(y0, y1), 0, p.H);
  for (int y = top; y < bottom; y++) {
    for (int x = left; x < right; x++) p.Set(x, y, c);
  }
}

Picture renderIcon(std::string_view state) {
  Picture p = renderProduct(32);
  const int w = p.W;
  rect(p, w - 7, w - 7, w - 2, w - 2, markerColor(state));
  return p;
}

base::Result<std::vector<uint8_t>> encodeICO(const Picture& p) { return encodeICOImages({&p, 1}); }

base::Result<std::vector<uint8_t>> encodeICOImages(std::span<const Picture> pics) {
  constexpr size_t kHeader = 6, kEntry = 16;
  std::vector<uint8_t> out(kHeader + kEntry * pics.size());
  PutLE16(out, 0, 0);  // reserved
  PutLE16(out, 2, 1);  // type: icon
  PutLE16(out, 4, static_cast<unsigned>(pics.size()));
  for (size_t i = 0; i < pics.size(); i++) {
    const Picture& p = pics[i];
    auto png = encodePNG(p);
    if (!png) return base::Fail(png.error());
    const size_t e = kHeader + kEntry * i;
    // A side of 256 is written as 0, as the format has it.
    out[e] = static_cast<uint8_t>(p.W >= 256 ? 0 : p.W);
    out[e + 1] = static_cast<uint8_t>(p.H >= 256 ? 0 : p.H);
    out[e + 2] = 0;           // no palette
    out[e + 3] = 0;           // reserved
    PutLE16(out, e + 4, 1);   // colour planes
    PutLE16(out, e + 6, 32);  // bits per pixel
    PutLE32(out, e + 8, static_cast<uint32_t>(png->size()));
    PutLE32(out, e + 12, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), png->begin(), png->end());
  }
  return out;
}

}  // namespace qm::tray
