/*
 * Checks the postnet codec without a device: CRC16 against fixed values and a second, bitwise
 * implementation, Encode against whole frames, and hex and printable against expected renderings.
 * Two strings from the CRC table, and the empty one, return in the Encode test with the same
 * checksum as trailer. The tests share no state.
 */
#include <gtest/gtest.h>

#include <random>

#include "wire/postnet/postnet.h"

using namespace qm::wire::postnet;

namespace {

// CRC-16/XMODEM bit by bit, to check the table-driven one against.
std::string reference(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char b : data) {
    // The CRC takes the highest bit first, so the byte enters at the top: "A" starts as 0x4100 and
    // eight shifts turn it into 0x58E5.
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return fmt::format("{:04X}", crc);
}

}  // namespace

TEST(PostnetCRC16, KnownValues) {
  // CRC-16/XMODEM: the check value of "123456789" is 0x31C3.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"123456789", "31C3"}, {"", "0000"}, {"A", "58E5"}, {"trend\tto5198\t", "2203"},
      {"prncancel\t", "6B3B"}, {"trinit\tbm1\t", "7B14"},
  };
  for (const auto& c : cases) EXPECT_EQ(CRC16(c.in), c.want) << c.in;
}

TEST(PostnetCRC16, TablesAgreeWithTheBitwiseForm) {
  // The fixed seed gives the same 2000 strings, 0 to 63 bytes long, on every run.
  std::mt19937 rng(1250);
  for (int n = 0; n < 2000; ++n) {
    std::string s(rng() % 64, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng() & 0xFF);
    ASSERT_EQ(CRC16(s), reference(s)) << hex(s);
  }
}

TEST(PostnetEncode, FramesLineHashAndChecksum) {
  EXPECT_EQ(Encode("trend\tto5198\t"), "\x02trend\tto5198\t#2203\x03");
  EXPECT_EQ(Encode("prncancel\t"), "\x02prncancel\t#6B3B\x03");
  EXPECT_EQ(Encode(""), "\x02#0000\x03");
}

TEST(PostnetRender, HexAndPrintable) {
  struct Case {
    std::string in, hex, text;
  } cases[] = {
      {"", "", ""},
      {"\x02trend\tto5198\t#2203\x03", "02 74 72 65 6e 64 09 74 6f 35 31 39 38 09 23 32 32 30 33 03",
       "[STX]trend.to5198.#2203[ETX]"},
      {"\x02" "ERR\t?e3\t#1A2B\x03", "02 45 52 52 09 3f 65 33 09 23 31 41 32 42 03", "[STX]ERR.?e3.#1A2B[ETX]"},
      {" ~\x7f\x80\xff\x1f", "20 7e 7f 80 ff 1f", " ~...."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.in), c.hex) << c.text;
    EXPECT_EQ(printable(c.in), c.text) << c.hex;
  }
}
