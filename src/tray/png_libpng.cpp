// encodePNG through libpng (the Linux build; Windows has png_zlib.cpp).
#include <png.h>

#include <cstring>

#include "tray/icon.h"

namespace qm::tray {

base::Result<std::vector<uint8_t>> encodePNG(const Picture& p) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(p.W);
  img.height = static_cast<png_uint_32>(p.H);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, p.Pix.data(), 0, nullptr)) {
    return base::Failf("encode png: {}", img.message);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, p.Pix.data(), 0, nullptr)) {
    return base::Failf("encode png: {}", img.message);
  }
  out.resize(size);
  return out;
}

}  // namespace qm::tray
