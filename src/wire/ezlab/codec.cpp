/*
 * Builds the register's frames and takes them apart: STX, a header, FS, the data, four hex digits
 * of checksum, ETX. ExtractFrame cuts one frame off a receive buffer and Decode splits it into
 * fields; Encode and EncodeReply go the other way. No function keeps state between calls.
 */
#include <fmt/format.h>

#include "wire/hex.h"

#include "wire/ezlab/ezlab.h"

namespace qm::wire::ezlab {

// Works from the lowest bit up with polynomial 0xA001 and a start value of 0, so empty input gives
// "0000".
std::string CRC16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return fmt::format("{:04X}", crc);
}

std::string Encode(int id, std::string_view line) {
  std::string body = fmt::format("{}", id);
  body += FS;
  body += line;
  std::string frame(1, STX);
  frame += body;
  frame += CRC16(body);
  frame += ETX;
  return frame;
}

std::string EncodeReply(std::string_view id, std::string_view status, std::string_view data) {
  std::string body(id);
  if (!status.empty()) {
    body += GS;
    body += status;
  }
  body += FS;
  body += data;
  std::string frame(1, STX);
  frame += body;
  frame += CRC16(body);
  frame += ETX;
  return frame;
}

// A wrong checksum is no failure here: the response comes back with CRCValid false.
base::Result<Response> Decode(std::string_view frame) {
  size_t stx = frame.find(STX);
  if (stx == std::string_view::npos) return base::Fail("ezlab: no STX");
  std::string_view f = frame.substr(stx);
  if (f.size() < 2 || f.back() != ETX) return base::Fail("ezlab: no ETX");
  std::string_view inner = f.substr(1, f.size() - 2);
  if (inner.size() < 4) return base::Fail("ezlab: frame too short for CRC");
  std::string_view body = inner.substr(0, inner.size() - 4);
  std::string_view crc = inner.substr(inner.size() - 4);
  size_t fs = body.find(FS);
  if (fs == std::string_view::npos) return base::Fail("ezlab: no FS separator");
  Response r;
  std::tie(r.CommandID, r.Status) = splitHeader(body.substr(0, fs));
  r.Data = std::string(body.substr(fs + 1));
  r.CRC = std::string(crc);
  // Compared as text, so lower-case digits in the frame count as a mismatch.
  r.CRCValid = r.CRC == CRC16(body);
  return r;
}

// Both results are views into buf. Without an STX the rest is empty, which drops the noise;
// without an ETX it starts at the STX, so a later chunk can complete the frame.
Extracted ExtractFrame(std::string_view buf) {
  size_t stx = buf.find(STX);
  if (stx == std::string_view::npos) return {std::nullopt, {}};
  size_t etx = buf.find(ETX, stx + 1);
  if (etx == std::string_view::npos) return {std::nullopt, buf.substr(stx)};
  return {buf.substr(stx, etx - stx + 1), buf.substr(etx + 1)};
}

std::pair<std::string, std::string> splitHeader(std::string_view header) {
  size_t gs = header.find(GS);
  if (gs == std::string_view::npos) return {std::string(header), {}};
  return {std::string(header.substr(0, gs)), std::string(header.substr(gs + 1))};
}

std::string toHex(std::string_view data) { return HexBytes(data); }

}  // namespace qm::wire::ezlab
