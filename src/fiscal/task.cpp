/*
 * Decodes a task document into the caller's Task and turns a Status into JSON. DecodeTask parses
 * the text, DecodeDocument reads the top level, and DecodeOrder and DecodeProduct fill the nested
 * parts. One FirstError travels by reference through these decoding levels, so a bad field doesn't
 * stop the later ones, and the earliest error in reading order is the one returned.
 */
#include "fiscal/task.h"

namespace qm::fiscal {

namespace {

using Json = base::InputJson;

// Keeps the first error of a decoding that goes on past errors.
class FirstError {
 public:
  // Accepts successes too, so the result of each read can be passed in without a check.
  void Keep(base::Result<void> r) {
    if (!r && !err_) err_ = r.error();
  }
  void Keep(base::Error e) {
    if (!err_) err_ = std::move(e);
  }
  base::Result<void> Get() const {
    if (err_) return base::Fail(*err_);
    return {};
  }

 private:
  std::optional<base::Error> err_;
};

// The member at key when it holds an object; nullptr when missing or null, which leave the zero value.
const Json* ObjectMember(const Json& obj, std::string_view key, std::string_view field, std::string_view type,
                         FirstError& errs) {
  const Json* v = base::Member(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) {
    // The error is recorded here, and the nullptr then makes the caller skip the member as if it
    // were missing.
    errs.Keep(base::TypeError(*v, field, type));
    return nullptr;
  }
  return v;
}

void DecodeProduct(const Json& j, Product& p, FirstError& errs) {
  errs.Keep(base::ReadString(j, "name", p.Name, "order.products.name"));
  errs.Keep(base::ReadNumber(j, "quantity", p.Quantity, "order.products.quantity"));
  errs.Keep(base::ReadString(j, "price", p.Price, "order.products.price"));
  errs.Keep(base::ReadString(j, "tax_rate", p.TaxRate, "order.products.tax_rate"));
}

void DecodeOrder(const Json& j, Order& o, FirstError& errs) {
  errs.Keep(base::ReadInt(j, "id", o.ID, "order.id"));
  errs.Keep(base::ReadString(j, "total_to_pay", o.TotalToPay, "order.total_to_pay"));

  if (const Json* products = base::Member(j, "products"); products != nullptr && !products->is_null()) {
    if (!products->is_array()) {
      errs.Keep(base::TypeError(*products, "order.products", "[]Product"));
    } else {
      // Reached for a real array only: a missing, null or mistyped member leaves the products
      // already in o.
      o.Products.clear();
      o.Products.reserve(products->size());
      for (const Json& item : *products) {
        // A null line would become a nameless line of nothing on a fiscal receipt: refuse it like any
        // other value that is not a product.
        if (!item.is_object()) {
          errs.Keep(base::TypeError(item, "order.products", "Product"));
          continue;
        }
        // The product joins the list before it is decoded, so one with a bad field stays there
        // with whatever could be read.
        DecodeProduct(item, o.Products.emplace_back(), errs);
      }
    }
  }

  if (const Json* d = ObjectMember(j, "delivery", "order.delivery", "Delivery", errs)) {
    // An object without "cost" still sets Delivery; its empty cost reads as 0 in the receipt
    // builders, which then add no delivery line.
    Delivery delivery;
    errs.Keep(base::ReadString(*d, "cost", delivery.Cost, "order.delivery.cost"));
    o.Delivery = std::move(delivery);
  }
}

base::Result<void> DecodeDocument(const Json& doc, Task& out) {
  // A bare null document succeeds and leaves out unchanged.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return base::Failf("json: cannot unmarshal {} into a fiscal task", base::TypeName(doc));
  }
  FirstError errs;
  errs.Keep(base::ReadInt(doc, "v", out.V, "v"));
  errs.Keep(base::ReadString(doc, "kind", out.Kind, "kind"));
  if (const Json* o = ObjectMember(doc, "order", "order", "Order", errs)) DecodeOrder(*o, out.Order, errs);
  return errs.Get();
}

}  // namespace

base::Result<void> DecodeTask(std::string_view text, Task& out) {
  auto doc = base::ParseInput(text);
  if (!doc) return base::Fail(doc.error());
  // From here on a failure can leave out partly filled, so the result must be checked before the
  // task is carried out.
  return DecodeDocument(*doc, out);
}

base::Json ToJson(const Status& s) {
  return base::Json{{"online", s.Online},     {"fiscalMode", s.FiscalMode},     {"receiptOpen", s.ReceiptOpen},
              {"paperEnd", s.PaperEnd}, {"paperNearEnd", s.PaperNearEnd}, {"error", s.Error}};
}

}  // namespace qm::fiscal
