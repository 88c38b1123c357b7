// Outside JSON as Go's decoder reads it: bad text becomes U+FFFD instead of failing the document, and of
// members differing only in case the later one counts, whatever the order of their names.
#include <gtest/gtest.h>

#include "base/json.h"

using namespace qm::base;

namespace {
// The three UTF-8 bytes of U+FFFD. The cases join it to its neighbours with + because a hex escape
// takes in the hex digits that follow it: a "b" typed straight after "\xBF" would become part of
// the escape.
const std::string kFFFD = "\xEF\xBF\xBD";
}

TEST(ParseInput, BadTextBecomesReplacementCharacters) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"half an emoji at the end", R"("Kubek \ud83d")", "Kubek " + kFFFD},
      {"a whole emoji", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"a low half alone", R"("a\ude00b")", "a" + kFFFD + "b"},
      {"a high half before a letter", R"("\ud83d\u0041")", kFFFD + "A"},
      {"two high halves then a low one", R"("\ud83d\ud83d\ude00")", kFFFD + "\xF0\x9F\x98\x80"},
      {"a high half before a plain letter", R"("\ud83dx")", kFFFD + "x"},
      {"an escaped backslash is not an escape", R"("\\ud83d")", "\\ud83d"},
      {"a byte that is not UTF-8", "\"a\xFF" "b\"", "a" + kFFFD + "b"},
      {"a cut sequence, one per byte", "\"\xE2\x82\"", kFFFD + kFFFD},
      {"a surrogate written in UTF-8", "\"\xED\xA0\xBD\"", kFFFD + kFFFD + kFFFD},
      {"valid text stays", "\"Łódź €\"", "Łódź €"},
  };
  // Each input goes through both parsers, which must give the same text, and ValidJson must accept
  // what they repair. Bad bytes are replaced one by one: the cut pair E2 82 gives two U+FFFD, the
  // encoded surrogate ED A0 BD three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = ParseInput(c.in);
    ASSERT_TRUE(j) << j.error().Text();
    EXPECT_EQ(j->get<std::string>(), c.want);
    auto ordered = ParseJson(c.in);
    ASSERT_TRUE(ordered) << ordered.error().Text();
    EXPECT_EQ(ordered->get<std::string>(), c.want);
    EXPECT_TRUE(ValidJson(c.in));
  }
  // In member names too, and syntax errors stay errors.
  auto j = ParseInput(R"({"n\udc00":1})");
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->contains("n" + kFFFD));
  // Half an emoji alone is repaired, but this string never closes, so the parse still fails, as it
  // does for a raw control character or a missing brace.
  EXPECT_FALSE(ParseInput(R"({"a":"\ud83d)"));
  EXPECT_FALSE(ParseInput("\"\x01\""));
  EXPECT_FALSE(ValidJson(R"({"a":1)"));
}

TEST(ParseInput, LaterMemberWinsWhateverTheNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"Price":"1.00","price":"2.00"})", "2.00"},
      {R"({"price":"1.00","Price":"2.00"})", "2.00"},
      {R"({"PRICE":"1.00","price":"2.00","Price":"3.00"})", "3.00"},
      {R"({"price":"1.00","PRICE":"2.00","price":"3.00"})", "3.00"},
      {R"({"Cena":"1.00","price":"2.00","cena":"3.00"})", "2.00"},
  };
  // Position has to decide, not spelling: "Price" sorts before "price", so in the second case a
  // reader that took the last name in sorted order would return "1.00" instead of "2.00".
  for (const auto& c : cases) {
    auto j = ParseInput(c.in);
    ASSERT_TRUE(j) << c.in;
    std::string price;
    ASSERT_TRUE(ReadString(*j, "price", price, "price"));
    EXPECT_EQ(price, c.want) << c.in;
  }
  // Nested objects keep their own names apart.
  auto j = ParseInput(R"({"a":{"X":1,"x":2},"A":{"y":3},"list":[{"K":1},{"k":2}]})");
  ASSERT_TRUE(j);
  // The later "A" replaces "a" whole, without merging, so "X" and "x" go with it. "K" and "k" both
  // stay because they sit in separate objects.
  EXPECT_EQ(Dump(*j), R"({"A":{"y":3},"list":[{"K":1},{"k":2}]})");
}

TEST(ParseInput, ErrorsReadAsTheOrderedParsersDo) {
  for (std::string in : {"", "{\"token\": \"s3cr3t", "{\"n\": 1e400}", "{\"a\" 1}", "[1,]", "{\"a\":1}x"}) {
    auto a = ParseInput(in);
    auto b = ParseJson(in);
    ASSERT_FALSE(a) << in;
    ASSERT_FALSE(b) << in;
    EXPECT_EQ(a.error().Text(), b.error().Text());
    EXPECT_EQ(a.error().Text().find("s3cr3t"), std::string::npos);
  }
}
