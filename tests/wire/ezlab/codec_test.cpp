/*
 * Pins down the ezlab frame format byte by byte: checksum, encoding, decoding, splitting a stream
 * into frames, and the helpers for headers and hex dumps. A frame is STX, an id with an optional
 * GS and status, FS, data, four checksum digits and ETX. The checksum is tested first against
 * fixed values, and later tests use CRC16 to build the frames they expect. The functions are
 * called directly, with no device or link involved.
 */
#include <gtest/gtest.h>

#include "wire/ezlab/ezlab.h"

using namespace qm::wire::ezlab;

namespace {

// Puts crc in as given, without computing it, so a test can build frames whose checksum is wrong
// or in lower case.
std::string frameOf(std::string_view body, std::string_view crc) {
  return std::string(1, STX) + std::string(body) + std::string(crc) + std::string(1, ETX);
}

}  // namespace

// The result is text: four upper-case hex digits with leading zeros kept, as "0000" for empty
// input shows.
TEST(CRC16, KnownValues) {
  // CRC-16/ARC: the check value of "123456789" is 0xBB3D.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"123456789", "BB3D"},
      {"", "0000"},
      {"A", "30C0"},
      {"2\x1cLOR", "4E4A"},
      {"1\x1dSA\x1c", "20BA"},
      {"7\x1dSA\x1c" "1F", "DA80"},
  };
  for (const auto& c : cases) EXPECT_EQ(CRC16(c.in), c.want) << toHex(c.in);
}

TEST(Encode, FramesIdLineAndChecksum) {
  // The checksum covers the id, FS and the line but not STX: 4E4A is the value that the CRC16 test
  // lists for "2\x1cLOR".
  EXPECT_EQ(Encode(2, "LOR"), "\x02" "2\x1cLOR4E4A\x03");
  // An empty line keeps its FS, and the id is written in plain decimal without padding.
  EXPECT_EQ(Encode(12, ""), std::string("\x02") + "12\x1c" + CRC16("12\x1c") + "\x03");
  // The literals are split after \x1e because a hex escape takes in every hex digit that follows
  // it, and B, C, D and E are hex digits.
  std::string lit = "LIT\x1dGAKubek\x1e" "BA\x1e" "C2\x1e" "D19,99\x1e" "E39,98";
  EXPECT_EQ(Encode(3, lit), "\x02" "3\x1c" + lit + CRC16("3\x1c" + lit) + "\x03");
}

TEST(Decode, Frames) {
  struct Case {
    std::string name, frame;
    std::string id, status, data, crc;
    // A wrong checksum is not a decoding error: Decode succeeds, fills in the fields and clears
    // CRCValid. Callers must test the flag themselves. The comparison is case-sensitive, so "20ba"
    // fails where "20BA" passes.
    bool crcValid;
    std::string err;  // when not empty, Decode must fail with it
  } cases[] = {
      {"accepted", frameOf("1\x1dSA\x1c", "20BA"), "1", "SA", "", "20BA", true, ""},
      {"no status", frameOf("1\x1c", "5914"), "1", "", "", "5914", true, ""},
      {"data", frameOf("7\x1dSA\x1c" "1F", "DA80"), "7", "SA", "1F", "DA80", true, ""},
      {"refused", frameOf("3\x1d" "E3\x1c", CRC16("3\x1d" "E3\x1c")), "3", "E3", "", CRC16("3\x1d" "E3\x1c"), true, ""},
      {"status split at the first GS", frameOf("3\x1d" "A\x1d" "B\x1cx", CRC16("3\x1d" "A\x1d" "B\x1cx")), "3",
       "A\x1d" "B", "x", CRC16("3\x1d" "A\x1d" "B\x1cx"), true, ""},
      {"data keeps later separators", frameOf("1\x1cx\x1cy", CRC16("1\x1cx\x1cy")), "1", "", "x\x1cy",
       CRC16("1\x1cx\x1cy"), true, ""},
      {"noise before STX", "zz" + frameOf("1\x1dSA\x1c", "20BA"), "1", "SA", "", "20BA", true, ""},
      {"lower-case checksum", frameOf("1\x1dSA\x1c", "20ba"), "1", "SA", "", "20ba", false, ""},
      {"wrong checksum", frameOf("1\x1dSA\x1c", "20BB"), "1", "SA", "", "20BB", false, ""},
      {"no STX", "1\x1c" "5914\x03", "", "", "", "", false, "ezlab: no STX"},
      {"no ETX", "\x02" "1\x1c" "5914", "", "", "", "", false, "ezlab: no ETX"},
      {"STX alone", "\x02", "", "", "", "", false, "ezlab: no ETX"},
      {"too short", "\x02" "591\x03", "", "", "", "", false, "ezlab: frame too short for CRC"},
      {"empty frame", "\x02\x03", "", "", "", "", false, "ezlab: frame too short for CRC"},
      {"no FS", frameOf("1\x1dSA", CRC16("1\x1dSA")), "", "", "", "", false, "ezlab: no FS separator"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.frame);
    if (!c.err.empty()) {
      // Fatal, because error() on the next line needs a failed result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->CommandID, c.id) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name;
    EXPECT_EQ(r->Data, c.data) << c.name;
    EXPECT_EQ(r->CRC, c.crc) << c.name;
    EXPECT_EQ(r->CRCValid, c.crcValid) << c.name;
  }
}

TEST(EncodeReply, DecodesBack) {
  // Compares fields, not bytes. An empty status must come back empty and must not shift the data.
  for (auto status : {"", "SA", "E1"}) {
    auto r = Decode(EncodeReply("42", status, "1F"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->CommandID, "42");
    EXPECT_EQ(r->Status, status);
    EXPECT_EQ(r->Data, "1F");
    EXPECT_TRUE(r->CRCValid);
  }
}

// The status must match as a whole and in case: "sa", "SA " and "SAX" all count as refusals.
TEST(Response, IsSuccessForNoStatusOrSA) {
  struct Case {
    std::string status;
    bool want;
  } cases[] = {{"", true}, {"SA", true}, {"sa", false}, {"SA ", false}, {"E1", false}, {"SAX", false}};
  for (const auto& c : cases) {
    Response r;
    r.Status = c.status;
    EXPECT_EQ(r.IsSuccess(), c.want) << c.status;
  }
}

TEST(ExtractFrame, Cases) {
  const std::string a = EncodeReply("1", "SA", ""), b = EncodeReply("2", "SA", "");
  struct Case {
    std::string name, buf;
    // Empty when the buffer holds no complete frame yet. In that case rest is what must be kept
    // for the next read: everything from the first STX on, or nothing when there is no STX.
    std::optional<std::string> frame;
    std::string rest;
  } cases[] = {
      {"empty", "", std::nullopt, ""},
      {"noise only is dropped", "abc\x03xyz", std::nullopt, ""},
      {"unfinished frame kept from its STX", "noise\x02" "1\x1dS", std::nullopt, "\x02" "1\x1dS"},
      {"noise before STX dropped", "\x01\x03zz" + a, a, ""},
      {"two frames: the first, the second left", a + b, a, b},
      {"frame and the start of the next", a + "\x02" "2", a, "\x02" "2"},
      {"frame ends at the first ETX", "\x02" "x\x03y\x03", "\x02" "x\x03", "y\x03"},
      {"a second STX belongs to the frame", "\x02" "a\x02" "b\x03", "\x02" "a\x02" "b\x03", ""},
  };
  for (const auto& c : cases) {
    Extracted ex = ExtractFrame(c.buf);
    EXPECT_EQ(ex.frame.has_value(), c.frame.has_value()) << c.name;
    // The check above does not stop the test, so both sides are tested before they are
    // dereferenced.
    if (ex.frame && c.frame) {
      EXPECT_EQ(*ex.frame, *c.frame) << c.name;
    }
    EXPECT_EQ(ex.rest, c.rest) << c.name;
  }
}

TEST(ExtractFrame, ReplyArrivingInThreePieces) {
  const std::string reply = EncodeReply("2", "SA", "");
  const size_t fs = reply.find(FS);
  const std::vector<std::string> pieces = {reply.substr(0, fs), reply.substr(fs, 1),
                                           reply.substr(fs + 1)};  // STX and id; FS and data; checksum and ETX
  std::string buf;
  std::vector<std::string> frames;
  for (const auto& p : pieces) {
    buf += p;
    // Takes frames out until none is left, as a receiver must after each read, since one read can
    // bring several. The frame and the rest are copied before buf is overwritten, so the loop
    // holds even if Extracted refers into buf.
    for (;;) {
      Extracted ex = ExtractFrame(buf);
      if (ex.frame) frames.emplace_back(*ex.frame);
      std::string rest(ex.rest);
      buf = rest;
      if (!ex.frame) break;
    }
    // The loop variable is a reference, so comparing addresses tells whether this is the last
    // piece, the one with the ETX.
    if (&p != &pieces.back()) {
      EXPECT_TRUE(frames.empty()) << "no frame before the ETX";
    }
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], reply);
  EXPECT_TRUE(Decode(frames[0])->CRCValid);
}

// Splits at the first GS, and later ones stay in the status. A missing GS and a GS with nothing
// after it both give an empty status, and the id may be empty too.
TEST(SplitHeader, AtTheFirstGS) {
  struct Case {
    std::string in, id, status;
  } cases[] = {{"1", "1", ""}, {"1\x1dSA", "1", "SA"}, {"1\x1d", "1", ""}, {"\x1dSA", "", "SA"},
               {"1\x1d" "a\x1d" "b", "1", "a\x1d" "b"}, {"", "", ""}};
  for (const auto& c : cases) {
    auto [id, status] = splitHeader(c.in);
    EXPECT_EQ(id, c.id) << toHex(c.in);
    EXPECT_EQ(status, c.status) << toHex(c.in);
  }
}

TEST(ToHex, LowerCaseBytesSeparatedByBlanks) {
  EXPECT_EQ(toHex(""), "");
  EXPECT_EQ(toHex("\x02"), "02");
  EXPECT_EQ(toHex("\x02" "1\x1cLOR\x03"), "02 31 1c 4c 4f 52 03");
  // Bytes above 0x7f must be treated as unsigned; a sign-extended \xff would print as more than
  // two digits.
  EXPECT_EQ(toHex("\xff\xab"), "ff ab");
}
