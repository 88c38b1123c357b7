#include <gtest/gtest.h>

#include <string>

#include "fiscal/sanitize.h"

using namespace qm::fiscal;

TEST(SanitizeName, Table) {
  const std::string fifty(50, 'x');
  const struct {
    std::string name;
    int max;
    std::string want;
  } cases[] = {
      {"Łódź", 42, "Lodz"},
      {"Żółć", 42, "Zolc"},
      {"ąĄćĆęĘłŁńŃóÓśŚźŹżŻ", 0, "aAcCeElLnNoOsSzZzZ"},
      {"100% cotton", 42, "100 cotton"},
      {"Café", 42, "Caf"},
      {"Kubek ceramiczny 0,33 l", 42, "Kubek ceramiczny 0 33 l"},
      {"Müsli über alles", 42, "M sli ber alles"},  // letters outside the Polish table are blanks
      {"tab\there\nnew line", 42, "tab here new line"},
      {"Kubek ☕ duży", 42, "Kubek duzy"},
      {"  padded   name  ", 42, "padded name"},
      {"!!!---...???", 42, "Towar"},
      {"      ", 42, "Towar"},
      {"", 42, "Towar"},
      {fifty, 42, std::string(42, 'x')},
      {fifty, 40, std::string(40, 'x')},
      {fifty, 0, fifty},
      {fifty, -1, fifty},
      {"abc def", 4, "abc "},  // the cut leaves the blank in place
      {"abc def", 3, "abc"},
      {"abc", 3, "abc"},
      {"a\xff" "b", 42, "a b"},                // an invalid byte is one character, one blank
      {"\xff\xfe" "ab", 42, "ab"},             // trimmed like any blank
      {"a\xe2\x82" "b", 42, "a b"},            // a cut-off sequence: blanks that collapse
      {std::string(50, '\xff'), 42, "Towar"},
      {"ó\xc5" "x", 42, "o x"},                // lead byte without its continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeName(c.name, c.max, "Towar"), c.want) << "name " << c.name << " max " << c.max;
  }
}

TEST(SanitizeName, FallbackIsReturnedAsGiven) {
  EXPECT_EQ(SanitizeName("%%%", 42, ""), "");
  EXPECT_EQ(SanitizeName("", 42, "Dostawa"), "Dostawa");
  EXPECT_EQ(SanitizeName("ok", 42, "Dostawa"), "ok");
}

TEST(TruncateRunes, CountsCharactersNotBytes) {
  const struct {
    std::string s;
    int max;
    std::string want;
  } cases[] = {
      {"Łódź", 2, "Łó"},
      {"Łódź", 4, "Łódź"},
      {"Łódź", 10, "Łódź"},
      {"Łódź", 0, ""},
      {"Łódź", -3, ""},
      {"\xff\xfe" "ab", 3, "\xff\xfe" "a"},  // each invalid byte counts as one character
      {"a\xe2\x82" "b", 2, "a\xe2"},
      {"☕☕", 1, "☕"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateRunes(c.s, c.max), c.want) << c.s << " " << c.max;
}

TEST(CollapseSpaces, RunsBecomeOneBlank) {
  EXPECT_EQ(collapseSpaces("a  b   c"), "a b c");
  EXPECT_EQ(collapseSpaces("   "), " ");
  EXPECT_EQ(collapseSpaces(" a "), " a ");
  EXPECT_EQ(collapseSpaces("a\t\tb"), "a\t\tb");  // only blanks collapse
}
