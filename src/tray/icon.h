// The tray's pictures, drawn in code: the product's monogram on a diagonal white-to-grey gradient, at any
// size, and the 32×32 tray icon with a small status marker in its bottom-right corner. Also the PNG and
// single-image ICO encodings the platforms hand to their tray facilities.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::tray {

struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const RGBA&) const = default;
};

// A picture of W×H pixels, rows top to bottom, 4 bytes per pixel in the order R, G, B, A.
struct Picture {
  int W = 0, H = 0;
  std::vector<uint8_t> Pix;

  Picture() = default;
  Picture(int w, int h) : W(w), H(h), Pix(static_cast<size_t>(w) * h * 4) {}
  RGBA At(int x, int y) const;
  void Set(int x, int y, RGBA c);
};

// The product's picture at size×size pixels (16 to 256): opaque, the monogram "QM." in black across the
// middle on a gradient from white at the top-left corner to grey 140 at the bottom-right one. At 32 the
// letters sit on whole pixels; other sizes are drawn from the same shapes with smoothed edges.
Picture renderProduct(int size);

// The marker colour of an icon state: "ok" green, "warn" amber, anything else red.
RGBA markerColor(std::string_view state);

// The icon state of two connection status codes: "ok" when both are "connected", "problem" when either is
// "error", otherwise "warn".
std::string_view iconState(std::string_view printer, std::string_view cash);

// Fills the rectangle between two corners given in either order; the larger coordinates are exclusive.
void rect(Picture& p, int x0, int y0, int x1, int y1, RGBA c);

// The 32×32 tray icon of a state: the product's picture with the state's marker over columns and rows 25 to
// 29, two pixels from the right and bottom edges.
Picture renderIcon(std::string_view state);

// PNG, 8-bit RGBA, default compression.
base::Result<std::vector<uint8_t>> encodePNG(const Picture& p);

// A single-image ICO file whose image is the picture's PNG: a 6-byte header, one 16-byte directory entry
// and the PNG from offset 22.
base::Result<std::vector<uint8_t>> encodeICO(const Picture& p);

// An ICO file of several images in the order given, each a PNG: the header, one directory entry per image,
// then the PNGs one after the other (the program's icon group is made from one).
base::Result<std::vector<uint8_t>> encodeICOImages(std::span<const Picture> pics);

}  // namespace qm::tray
