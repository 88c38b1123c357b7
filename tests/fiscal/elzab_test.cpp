/*
 * Checks the command lines built for an ELZAB register, compared whole and in order. A small set
 * of helpers supplies the lines common to the expected receipts, so that a table row shows just
 * the order and the line it affects. The expected sequence is cancel, opening, products, delivery,
 * order number, payment and closing total, with the delivery and number lines present only when
 * the order calls for them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fiscal/elzab/elzab.h"
#include "fiscal/sample.h"

using namespace qm::fiscal;
using Lines = std::vector<std::string>;

namespace {

// The same command that BuildCancelReceipt returns, but with a marker in front that the standalone
// command does not carry.
const std::string Cancel = "@@IGNORABLE@@LCL\035RB";
// Expected in every receipt, even one without products, directly before the closing total.
const std::string Payment = "LAL\035QAASPOSOB ZAPLATY:\036BAAllegro";

Lines Build(const Order& o) { return elzab::BuildFiscalReceipt(o.ID, o.TotalToPay, o.Products, o.Delivery); }

// The total "1" belongs together with RA1,00 in WithSale; change both or neither. It is
// independent of the product: three at 0.10 give a line of 0,30 while the receipt still closes
// with 1,00.
Order OneProduct(Product p) { return Order{.TotalToPay = "1", .Products = {std::move(p)}}; }

// The lines of a receipt with one product and neither delivery nor number.
Lines WithSale(std::string sale) { return {Cancel, "LOR", std::move(sale), Payment, "LCL\035RA1,00"}; }

}  // namespace

TEST(ElzabReceipt, SampleOrder) { EXPECT_EQ(Build(sample::MugOrder()), sample::MugElzabLines); }

// Tax rates are matched as text, so "8.00" is group B but "8" falls back to A. An unreadable price
// such as "19,99" keeps its line with zero amounts, while a delivery cost that is unreadable, zero
// or negative drops the delivery line. An order number of 0 gives no number line, but -5 does. For
// 0.5 at 19.99 the double product lies just under 9.995, hence 9,99.
TEST(ElzabReceipt, Table) {
  // Longer than the 42 characters a name may have, so the cut is visible.
  const std::string fifty(50, 'n');
  const struct {
    std::string name;
    Order order;
    Lines want;
  } cases[] = {
      {"no products, nothing else", Order{}, {Cancel, "LOR", Payment, "LCL\035RA0,00"}},
      {"no products, delivery and number",
       Order{.ID = 77, .TotalToPay = "9.90", .Delivery = Delivery{"9.9"}},
       {Cancel, "LOR", "LIT\035GADostawa\036BA\036C1\036D9,90\036E9,90", "LAL\035QAANUMER\036BAA77", Payment,
        "LCL\035RA9,90"}},
      {"rate 8.00 is group B", OneProduct({"Ser", 1, "1", "8.00"}),
       WithSale("LIT\035GASer\036BB\036C1\036D1,00\036E1,00")},
      {"rate 5.00 is group C", OneProduct({"Ser", 1, "1", "5.00"}),
       WithSale("LIT\035GASer\036BC\036C1\036D1,00\036E1,00")},
      {"rate 0.00 is group D", OneProduct({"Ser", 1, "1", "0.00"}),
       WithSale("LIT\035GASer\036BD\036C1\036D1,00\036E1,00")},
      {"rate 8 without decimals is group A", OneProduct({"Ser", 1, "1", "8"}),
       WithSale("LIT\035GASer\036BA\036C1\036D1,00\036E1,00")},
      {"no rate is group A", OneProduct({"Ser", 1, "1", ""}), WithSale("LIT\035GASer\036BA\036C1\036D1,00\036E1,00")},
      {"price with a decimal comma is unreadable", OneProduct({"Ser", 2, "19,99", "23.00"}),
       WithSale("LIT\035GASer\036BA\036C2\036D0,00\036E0,00")},
      {"quantity 3 at 0.10", OneProduct({"Ser", 3, "0.10", "23.00"}),
       WithSale("LIT\035GASer\036BA\036C3\036D0,10\036E0,30")},
      {"quantity 0.5 at 19.99", OneProduct({"Ser", 0.5, "19.99", "23.00"}),
       WithSale("LIT\035GASer\036BA\036C0,5\036D19,99\036E9,99")},
      {"long name cut to 42", OneProduct({fifty, 1, "1", "23.00"}),
       WithSale("LIT\035GA" + std::string(42, 'n') + "\036BA\036C1\036D1,00\036E1,00")},
      {"name of punctuation only", OneProduct({"***", 1, "1", "23.00"}),
       WithSale("LIT\035GATowar\036BA\036C1\036D1,00\036E1,00")},
      {"name that would carry separators", OneProduct({"A\035B\036C", 1, "1", "23.00"}),
       WithSale("LIT\035GAA B C\036BA\036C1\036D1,00\036E1,00")},
      {"delivery cost 0", Order{.Delivery = Delivery{"0"}}, {Cancel, "LOR", Payment, "LCL\035RA0,00"}},
      {"delivery cost 0.00", Order{.Delivery = Delivery{"0.00"}}, {Cancel, "LOR", Payment, "LCL\035RA0,00"}},
      {"delivery cost unreadable", Order{.Delivery = Delivery{"12,00"}}, {Cancel, "LOR", Payment, "LCL\035RA0,00"}},
      {"delivery cost negative", Order{.Delivery = Delivery{"-5"}}, {Cancel, "LOR", Payment, "LCL\035RA0,00"}},
      {"delivery without cost", Order{.Delivery = Delivery{}}, {Cancel, "LOR", Payment, "LCL\035RA0,00"}},
      {"negative order number", Order{.ID = -5, .TotalToPay = "2"},
       {Cancel, "LOR", "LAL\035QAANUMER\036BAA-5", Payment, "LCL\035RA2,00"}},
      {"largest order number", Order{.ID = 9223372036854775807, .TotalToPay = "2"},
       {Cancel, "LOR", "LAL\035QAANUMER\036BAA9223372036854775807", Payment, "LCL\035RA2,00"}},
      {"products in order, total not checked",
       Order{.TotalToPay = "0.01",
             .Products = {{"Pierwszy", 1, "2", "23.00"}, {"Drugi", 2, "3", "8.00"}, {"Trzeci", 1, "4", "5.00"}}},
       {Cancel, "LOR", "LIT\035GAPierwszy\036BA\036C1\036D2,00\036E2,00",
        "LIT\035GADrugi\036BB\036C2\036D3,00\036E6,00",
        "LIT\035GATrzeci\036BC\036C1\036D4,00\036E4,00", Payment, "LCL\035RA0,01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines got = Build(c.order);
    EXPECT_EQ(got, c.want);
    for (const auto& line : got) {
      // Where char is signed, a byte from 0x80 up is negative and would pass the comparison
      // without the cast.
      for (char ch : line) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << "non-ASCII byte in " << line;
    }
  }
}

// These commands stand alone, without the opening and closing lines of a receipt.
TEST(ElzabReceipt, SingleLineCommands) {
  EXPECT_EQ(elzab::BuildCancelReceipt(), Lines{"LCL\035RB"});
  EXPECT_EQ(elzab::BuildOpenDrawer(), Lines{"LDO"});
}
