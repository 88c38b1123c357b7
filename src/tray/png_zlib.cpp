// encodePNG over zlib alone, for builds without libpng (mingw has zlib, not libpng): 8-bit RGBA,
// non-interlaced, every row with filter type 0, one IDAT chunk at zlib's default level.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "tray/icon.h"

namespace qm::tray {

namespace {

void PutBE32(std::vector<uint8_t>& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// Length, type, data and the CRC of type and data.
void Chunk(std::vector<uint8_t>& out, std::string_view type, const uint8_t* data, size_t n) {
  PutBE32(out, static_cast<uint32_t>(n));
  size_t crcFrom = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data, data + n);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + crcFrom, static_cast<uInt>(out.size() - crcFrom));
  PutBE32(out, static_cast<uint32_t>(crc));
}

}  // namespace

base::Result<std::vector<uint8_t>> encodePNG(const Picture& p) {
  if (p.W <= 0 || p.H <= 0 || p.Pix.size() != static_cast<size_t>(p.W) * p.H * 4) {
    return base::Failf("encode png: a {}x{} picture needs {} bytes of pixels, has {}", p.W, p.H,
                       static_cast<size_t>(std::max(p.W, 0)) * std::max(p.H, 0) * 4, p.Pix.size());
  }
  const size_t stride = static_cast<size_t>(p.W) * 4;
  std::vector<uint8_t> raw;
  raw.reserve((stride + 1) * p.H);
  for (int y = 0; y < p.H; y++) {
    raw.push_back(0);  // filter type: none
    const uint8_t* row = p.Pix.data() + stride * y;
    raw.insert(raw.end(), row, row + stride);
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> z(zlen);
  if (int rc = compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
      rc != Z_OK) {
    return base::Failf("encode png: zlib error {}", rc);
  }

  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  PutBE32(ihdr, static_cast<uint32_t>(p.W));
  PutBE32(ihdr, static_cast<uint32_t>(p.H));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits per sample, RGBA, deflate, adaptive filters, no interlace
  Chunk(out, "IHDR", ihdr.data(), ihdr.size());
  Chunk(out, "IDAT", z.data(), zlen);
  Chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace qm::tray
