/*
 * Checks how a fiscal task is read from JSON and how a register's status is written back as JSON.
 * DecodeTask fills a task passed in by the caller and reports success or an error separately, so
 * the table looks at both: the whole task after a success, the error text and the kind after a
 * failure. The kind matters even then, because it is still filled in when some other field has the
 * wrong type.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fiscal/task.h"

using namespace qm::fiscal;

namespace {

// One document with its expected outcome. Whether err is set decides which of the checks in the
// loop apply.
struct DecodeCase {
  std::string name;
  std::string json;
  // A fragment is enough, so a row can pin just the field path. Paths carry no array index: a bad
  // price in a product is reported as order.products.price.
  std::optional<std::string> err;  // part of the error text; none when the task is readable
  Task want;                       // compared in full when readable; only its kind when not
};

// Version 0 is what a document without "v" decodes to, so this suits rows that leave it out.
Task WithOrder(std::string kind, Order o) { return Task{.V = 0, .Kind = std::move(kind), .Order = std::move(o)}; }

}  // namespace

// Failures come in two sorts. A value of the wrong type leaves the rest readable: with "v" in
// quotes the error names v, yet the kind after it is still fiscal_receipt. A document that counts
// as invalid JSON leaves the kind empty, and a quantity of 1e400 belongs to this sort. Ids must be
// written as plain integers, so 12.0 is refused, and 9223372036854775808 is one above the largest
// 64-bit value. Null leaves a field at its zero value but is refused as a product line. An empty
// delivery object differs from none.
TEST(DecodeTask, Table) {
  const DecodeCase cases[] = {
      {"full document",
       R"({"v":2,"kind":"fiscal_receipt","order":{"id":1234,"total_to_pay":"51.98","products":[
           {"name":"Kubek","quantity":2,"price":"19.99","tax_rate":"23.00"},
           {"name":"Ser","quantity":0.25,"price":"40.00","tax_rate":"5.00"}],"delivery":{"cost":"12.00"}}})",
       std::nullopt,
       Task{.V = 2,
            .Kind = "fiscal_receipt",
            .Order = {.ID = 1234,
                      .TotalToPay = "51.98",
                      .Products = {{"Kubek", 2, "19.99", "23.00"}, {"Ser", 0.25, "40.00", "5.00"}},
                      .Delivery = Delivery{"12.00"}}}},
      {"extra keys at every level are ignored",
       R"({"kind":"fiscal_receipt","uuid":"x","order":{"id":1,"currency":"PLN","products":[{"name":"A","sku":
           {"deep":[1,2]},"quantity":1}],"delivery":{"cost":"5","carrier":"dpd"}}})",
       std::nullopt, WithOrder("fiscal_receipt", {.ID = 1, .Products = {{"A", 1, "", ""}}, .Delivery = Delivery{"5"}})},
      {"keys match without regard to case", R"({"KIND":"open_drawer","Order":{"ID":7,"Total_To_Pay":"1"}})",
       std::nullopt, WithOrder("open_drawer", {.ID = 7, .TotalToPay = "1"})},
      {"null delivery means none", R"({"kind":"fiscal_receipt","order":{"delivery":null}})", std::nullopt,
       WithOrder("fiscal_receipt", {})},
      {"missing delivery means none", R"({"kind":"fiscal_receipt","order":{"id":3}})", std::nullopt,
       WithOrder("fiscal_receipt", {.ID = 3})},
      {"empty delivery object is a delivery without cost", R"({"kind":"fiscal_receipt","order":{"delivery":{}}})",
       std::nullopt, WithOrder("fiscal_receipt", {.Delivery = Delivery{}})},
      {"missing kind leaves it empty", R"({"v":1,"order":{"id":5}})", std::nullopt,
       Task{.V = 1, .Kind = "", .Order = {.ID = 5}}},
      {"nulls leave zero values",
       R"({"v":null,"kind":null,"order":{"id":null,"total_to_pay":null,"products":null}})", std::nullopt, Task{}},
      {"null document is an empty task", "null", std::nullopt, Task{}},
      {"largest and negative ids", R"({"kind":"k","order":{"id":9223372036854775807}})", std::nullopt,
       WithOrder("k", {.ID = 9223372036854775807})},
      {"negative id", R"({"kind":"k","order":{"id":-42}})", std::nullopt, WithOrder("k", {.ID = -42})},
      {"quantity in exponent form", R"({"kind":"k","order":{"products":[{"quantity":1.5e1}]}})", std::nullopt,
       WithOrder("k", {.Products = {{"", 15, "", ""}}})},

      {"price as a number", R"({"kind":"k","order":{"products":[{"price":19.99}]}})",
       "cannot unmarshal number into field order.products.price of type string", WithOrder("k", {})},
      {"quantity in quotes", R"({"kind":"k","order":{"products":[{"quantity":"2"}]}})",
       "field order.products.quantity", WithOrder("k", {})},
      {"id in quotes", R"({"kind":"k","order":{"id":"1234"}})", "cannot unmarshal string into field order.id",
       WithOrder("k", {})},
      {"fractional id", R"({"kind":"k","order":{"id":12.5}})", "order.id", WithOrder("k", {})},
      {"id written with a fraction part", R"({"kind":"k","order":{"id":12.0}})", "order.id", WithOrder("k", {})},
      {"id above the 64-bit range", R"({"kind":"k","order":{"id":9223372036854775808}})", "order.id",
       WithOrder("k", {})},
      {"id below the 64-bit range", R"({"kind":"k","order":{"id":-9223372036854775809}})", "order.id",
       WithOrder("k", {})},
      {"quantity beyond a double", R"({"kind":"k","order":{"products":[{"quantity":1e400}]}})", "invalid JSON",
       Task{}},
      {"total as a number", R"({"kind":"k","order":{"total_to_pay":51.98}})", "order.total_to_pay",
       WithOrder("k", {})},
      {"name as a number", R"({"kind":"k","order":{"products":[{"name":5}]}})", "order.products.name",
       WithOrder("k", {})},
      {"tax rate as a number", R"({"kind":"k","order":{"products":[{"tax_rate":23}]}})", "order.products.tax_rate",
       WithOrder("k", {})},
      {"kind as a number", R"({"kind":1})", "field kind", Task{}},
      {"version in quotes, kind still read", R"({"v":"1","kind":"fiscal_receipt"})", "field v",
       WithOrder("fiscal_receipt", {})},
      {"order as an array", R"({"kind":"k","order":[]})", "cannot unmarshal array into field order",
       WithOrder("k", {})},
      {"products as an object", R"({"kind":"k","order":{"products":{"name":"A"}}})", "order.products",
       WithOrder("k", {})},
      {"null product line", R"({"kind":"k","order":{"products":[null]}})",
       "cannot unmarshal null into field order.products",
       WithOrder("k", {})},
      {"product line as text", R"({"kind":"k","order":{"products":["A"]}})", "order.products", WithOrder("k", {})},
      {"delivery as text", R"({"kind":"k","order":{"delivery":"12.00"}})", "order.delivery", WithOrder("k", {})},
      {"delivery cost as a number", R"({"kind":"k","order":{"delivery":{"cost":12}}})", "order.delivery.cost",
       WithOrder("k", {})},
      {"document as an array", R"([{"kind":"k"}])", "cannot unmarshal array into a fiscal task", Task{}},
      {"document as text", R"("fiscal_receipt")", "cannot unmarshal string", Task{}},
      {"not JSON", R"({"kind":"k",)", "invalid JSON", Task{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh task for each row, since leftovers from the previous one could hide a field that was
    // not filled.
    Task got;
    auto r = DecodeTask(c.json, got);
    if (!c.err) {
      // Stops on failure so that a half-filled task is not compared as well.
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(got, c.want);
    } else {
      // The lines below read the error, which exists only after a failure.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(*c.err), std::string::npos) << r.error().Text();
      // Other fields are left unchecked after a failure; rows with an error therefore fill in just
      // the kind.
      EXPECT_EQ(got.Kind, c.want.Kind);
    }
  }
}

// The output is compared as text, which fixes the spelling and order of the keys and the absence
// of blanks, not just the values.
TEST(StatusJson, KeysAndValues) {
  Status s{.Online = true, .FiscalMode = true, .ReceiptOpen = false, .PaperEnd = false, .PaperNearEnd = true,
           .Error = false};
  EXPECT_EQ(qm::base::Dump(ToJson(s)), R"({"online":true,"fiscalMode":true,"receiptOpen":false,)"
                                       R"("paperEnd":false,"paperNearEnd":true,"error":false})");
  // Error is the one flag set here, so it must reach its own key and leave the others false.
  EXPECT_EQ(qm::base::Dump(ToJson(Status{.Error = true})), R"({"online":false,"fiscalMode":false,"receiptOpen":false,)"
                                                           R"("paperEnd":false,"paperNearEnd":false,"error":true})");
}
