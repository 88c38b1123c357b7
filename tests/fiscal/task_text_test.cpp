// A task whose product name holds half an emoji, as a server cutting names by UTF-16 units sends it.
#include <gtest/gtest.h>

#include "fiscal/elzab/elzab.h"
#include "fiscal/sanitize.h"
#include "fiscal/task.h"

using namespace qm::fiscal;

TEST(TaskText, HalfAnEmojiInANameIsBlankedNotRefused) {
  struct Case {
    std::string name, json, want;
  } cases[] = {
      {"cut after the high half", R"("Kubek \ud83d")", "Kubek"},
      {"low half alone inside", R"("Kubek\ude00duzy")", "Kubek duzy"},
      {"only half an emoji", R"("\ud83d")", "Towar"},
      {"not UTF-8", "\"Kubek \xC3\"", "Kubek"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t;
    // c.json is spliced in as it stands, quotes included, so a case decides whether the name
    // arrives as a JSON escape or as raw bytes.
    std::string doc = R"({"v":1,"kind":"fiscal_receipt","order":{"id":7,"total_to_pay":"1.00","products":[)"
                      R"({"name":)" + c.json + R"(,"quantity":1,"price":"1.00","tax_rate":"23.00"}]}})";
    auto r = DecodeTask(doc, t);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(t.Order.Products.size(), 1u);
    // The broken character turns into a blank: trimmed at the end, a separator inside the name,
    // and with nothing else left the fallback "Towar" takes over.
    EXPECT_EQ(SanitizeName(t.Order.Products[0].Name, 42, "Towar"), c.want);
    auto lines = elzab::BuildFiscalReceipt(t.Order.ID, t.Order.TotalToPay, t.Order.Products, t.Order.Delivery);
    ASSERT_GE(lines.size(), 3u);
    // Octal escapes end after three digits, so the B after \036 stays a letter; \x1E would swallow
    // it.
    EXPECT_EQ(lines[2], "LIT\035GA" + c.want + "\036BA\036C1\036D1,00\036E1,00");
  }
}
