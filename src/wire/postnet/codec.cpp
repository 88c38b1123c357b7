/*
 * Builds the frame for one command line and renders raw bytes as text for the log. The checksum
 * comes from two tables filled at compile time, so each byte costs one lookup and no call changes
 * shared state. It covers the line alone, without STX or "#".
 */
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "wire/hex.h"

#include "wire/postnet/postnet.h"

namespace qm::wire::postnet {

namespace {

// The table of the polynomial 0x1021, split into the high and the low byte of each entry.
struct Tables {
  std::array<uint8_t, 256> hi{}, lo{};
};

constexpr Tables makeTables() {
  Tables t;
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    // Entry 1 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth drops the top
    // bit and leaves 0x1021.
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    t.hi[static_cast<size_t>(i)] = static_cast<uint8_t>(c >> 8);
    t.lo[static_cast<size_t>(i)] = static_cast<uint8_t>(c & 0xFF);
  }
  return t;
}

constexpr Tables kTables = makeTables();

}  // namespace

std::string CRC16(std::string_view data) {
  uint8_t hi = 0, lo = 0;
  for (unsigned char b : data) {
    // The top byte of the running checksum picks the entry and the low byte moves up: "1" (0x31)
    // from zero gives "2672".
    uint8_t idx = b ^ hi;
    hi = kTables.hi[idx] ^ lo;
    lo = kTables.lo[idx];
  }
  return fmt::format("{:02X}{:02X}", hi, lo);
}

std::string Encode(std::string_view line) {
  std::string frame(1, STX);
  frame += line;
  frame += '#';
  frame += CRC16(line);
  frame += ETX;
  return frame;
}

std::string hex(std::string_view data) { return HexBytes(data); }

std::string printable(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (unsigned char b : data) {
    if (b == STX) {
      out += "[STX]";
    } else if (b == ETX) {
      out += "[ETX]";
    } else if (b < 32 || b > 126) {
      out += '.';
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace qm::wire::postnet
