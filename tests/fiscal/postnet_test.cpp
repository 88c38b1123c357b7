/*
 * Checks the command lines built for the postnet protocol, in which a command and each of its
 * fields end with a tab. As the order is turned into whole lines, the table fixes both the field
 * values and their order. Helpers hold the lines around a single sale, and amounts are expected in
 * hundredths, so a total of "1" closes as to100.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fiscal/postnet/postnet.h"
#include "fiscal/sample.h"

using namespace qm::fiscal;
using Lines = std::vector<std::string>;

namespace {

Lines Build(const Order& o) { return postnet::BuildFiscalReceipt(o.ID, o.TotalToPay, o.Products, o.Delivery); }

// The total "1" is what WithSale expects as to100, whatever the product costs.
Order OneProduct(Product p) { return Order{.TotalToPay = "1", .Products = {std::move(p)}}; }

Lines WithSale(std::string sale) { return {"prncancel\t", "trinit\tbm1\t", std::move(sale), "trend\tto100\t"}; }

// What is left when no line is sold and the total reads as zero. The order number adds nothing
// here: an order with ID 12 gives these same three lines.
const Lines Framing = {"prncancel\t", "trinit\tbm1\t", "trend\tto0\t"};

}  // namespace

TEST(PostnetReceipt, SampleOrder) { EXPECT_EQ(Build(sample::MugOrder()), sample::MugPostnetLines); }

// Rates are matched as text: "23.00", "8.00", "5.00" and "0.00" give vt0 to vt3, while "8" and an
// empty rate fall back to vt0. A quantity of 0 or less is sent as 1. Halves round away from zero,
// so "0.005" becomes 1 and "-0.005" becomes -1. A tab inside a name would end the field early, so
// it must turn into a blank. The delivery line carries no il field, and names are cut at 40
// characters.
TEST(PostnetReceipt, Table) {
  const struct {
    std::string name;
    Order order;
    Lines want;
  } cases[] = {
      {"no products", Order{.ID = 12}, Framing},
      {"no products with delivery", Order{.TotalToPay = "7", .Delivery = Delivery{"7"}},
       {"prncancel\t", "trinit\tbm1\t", "trline\tnaDostawa\tpr700\tvt0\t", "trend\tto700\t"}},
      {"rate 23.00", OneProduct({"Ser", 1, "1", "23.00"}), WithSale("trline\tnaSer\tpr100\tvt0\til1\t")},
      {"rate 8.00", OneProduct({"Ser", 1, "1", "8.00"}), WithSale("trline\tnaSer\tpr100\tvt1\til1\t")},
      {"rate 5.00 keeps its own group", OneProduct({"Ser", 1, "1", "5.00"}),
       WithSale("trline\tnaSer\tpr100\tvt2\til1\t")},
      {"rate 0.00 keeps its own group", OneProduct({"Ser", 1, "1", "0.00"}),
       WithSale("trline\tnaSer\tpr100\tvt3\til1\t")},
      {"rate 8 without decimals", OneProduct({"Ser", 1, "1", "8"}), WithSale("trline\tnaSer\tpr100\tvt0\til1\t")},
      {"no rate", OneProduct({"Ser", 1, "1", ""}), WithSale("trline\tnaSer\tpr100\tvt0\til1\t")},
      {"quantity 0", OneProduct({"Ser", 0, "1", "23.00"}), WithSale("trline\tnaSer\tpr100\tvt0\til1\t")},
      {"negative quantity", OneProduct({"Ser", -3, "1", "23.00"}), WithSale("trline\tnaSer\tpr100\tvt0\til1\t")},
      {"quantity 1.5", OneProduct({"Ser", 1.5, "1", "23.00"}), WithSale("trline\tnaSer\tpr100\tvt0\til1.5\t")},
      {"price with a decimal comma", OneProduct({"Ser", 1, "19,99", "23.00"}),
       WithSale("trline\tnaSer\tpr0\tvt0\til1\t")},
      {"price 0.005", OneProduct({"Ser", 1, "0.005", "23.00"}), WithSale("trline\tnaSer\tpr1\tvt0\til1\t")},
      {"price -0.005", OneProduct({"Ser", 1, "-0.005", "23.00"}), WithSale("trline\tnaSer\tpr-1\tvt0\til1\t")},
      {"long name cut to 40", OneProduct({std::string(50, 'n'), 1, "1", "23.00"}),
       WithSale("trline\tna" + std::string(40, 'n') + "\tpr100\tvt0\til1\t")},
      {"name with tabs", OneProduct({"Kawa\tziarnista", 1, "1", "23.00"}),
       WithSale("trline\tnaKawa ziarnista\tpr100\tvt0\til1\t")},
      {"empty name", OneProduct({"", 1, "1", "23.00"}), WithSale("trline\tnaTowar\tpr100\tvt0\til1\t")},
      {"delivery cost 0", Order{.Delivery = Delivery{"0"}}, Framing},
      {"delivery cost unreadable", Order{.Delivery = Delivery{"abc"}}, Framing},
      {"no delivery object", Order{}, Framing},
      {"unreadable total", Order{.TotalToPay = "51,98"}, Framing},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as many rows expect the same lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Build(c.order), c.want);
  }
}
