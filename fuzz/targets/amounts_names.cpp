// Amount texts, quantities and item names as the server sends them, through both receipt builders.
// Properties: amounts come out in the register's number forms whatever the text; names keep only letters,
// digits and single inner blanks within the length; every built line is safe to frame.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>

#include "base/quote.h"
#include "fiscal/dispatch/dispatch.h"
#include "fiscal/elzab/elzab.h"
#include "fiscal/number.h"
#include "fiscal/postnet/postnet.h"
#include "fiscal/sanitize.h"
#include "support/support.h"

using namespace qm;
using namespace qm::fiscal;

namespace {

// A decimal number: an optional "-" (when sign), digits, then, when sep is given, sep and digits (exactly
// decimals of them when decimals > 0, at least one when decimals == 0, optional when optionalFraction).
bool Number(std::string_view s, bool sign, char sep, int decimals, bool optionalFraction = false) {
  if (sign && s.starts_with('-')) s.remove_prefix(1);
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return false;
  // Digits alone pass when no separator is asked for or the fraction is optional: "12" is a valid
  // quantity but not an ELZAB price.
  if (i == s.size()) return sep == 0 || optionalFraction;
  if (sep == 0 || s[i] != sep) return false;
  std::string_view frac = s.substr(i + 1);
  // With decimals == 2, "12,50" passes while "12," and "12,5" do not; with 0, a fraction of any
  // length from one digit up will do.
  if (frac.empty() || (decimals > 0 && frac.size() != static_cast<size_t>(decimals))) return false;
  return frac.find_first_not_of("0123456789") == std::string_view::npos;
}

// A finite amount can overflow to infinity once it is scaled or multiplied: 1e308 * 100 is past
// the largest double, about 1.8e308. The checks on grosze and line totals accept that text.
bool Infinite(std::string_view s) { return s == "inf" || s == "-inf"; }

void CheckAmount(const std::string& text) {
  double v = parseFloat(text);
  fuzz::Check(std::isfinite(v), "an amount reads as a finite number", text);
  fuzz::Check(Number(elzab::formatPrice(text), true, ',', 2), "ELZAB price: digits, comma, two decimals",
              [&] { return text + " -> " + elzab::formatPrice(text); });
  fuzz::Check(Number(postnet::grosze(text), true, 0, 0) || Infinite(postnet::grosze(text)), "Posnet grosze: an integer",
              [&] { return text + " -> " + postnet::grosze(text); });
}

void CheckQuantity(double q, const std::string& price) {
  fuzz::Check(Number(elzab::formatQuantity(q), true, ',', 0, true), "ELZAB quantity: no exponent",
              [&] { return elzab::formatQuantity(q); });
  std::string pq = postnet::formatQuantity(q);
  // A quantity that is zero or negative must come out as "1", so -2.5 may not appear with its
  // sign. The ELZAB form above may carry a minus.
  fuzz::Check(Number(pq, false, '.', 0, true) && (q > 0 || pq == "1"), "Posnet quantity: positive, no exponent",
              pq);
  fuzz::Check(Number(elzab::multiply(price, q), true, '.', 2) || Infinite(elzab::multiply(price, q)),
              "line total: two decimals", [&] { return elzab::multiply(price, q); });
}

void CheckName(const std::string& name, int max) {
  std::string s = SanitizeName(name, max, "Towar");
  // The fallback is exempt from the checks below: it has five letters and would break the limit of
  // 3 that one of the calls sets.
  if (s == "Towar") return;
  bool shape = !s.empty() && s.front() != ' ' &&
               s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ") == std::string::npos;
  fuzz::Check(shape, "a name keeps letters, digits and blanks",
              [&] { return base::Quote(name) + " -> " + base::Quote(s); });
  fuzz::Check(s.find("  ") == std::string::npos, "no runs of blanks", s);
  // A max of zero or less sets no limit.
  if (max > 0) fuzz::Check(s.size() <= static_cast<size_t>(max), "a name is cut to its maximum", s);
}

}  // namespace

// Each Consume call takes its bytes from what the earlier ones left, so reordering them changes
// what a saved input means. The same order goes through both builders once its parts are checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Order order;
  order.ID = in.ConsumeIntegral<int64_t>();
  order.TotalToPay = in.ConsumeRandomLengthString(32);
  CheckAmount(order.TotalToPay);
  if (in.ConsumeBool()) {
    order.Delivery = Delivery{in.ConsumeRandomLengthString(32)};
    CheckAmount(order.Delivery->Cost);
  }
  static const char* kRates[] = {"23.00", "8.00", "5.00", "0.00", "23", ""};
  // Ends with the input or at eight products; an empty input gives an order without products,
  // which must still build.
  while (in.remaining_bytes() > 0 && order.Products.size() < 8) {
    Product p;
    p.Name = in.ConsumeRandomLengthString(96);
    p.Quantity = in.ConsumeFloatingPoint<double>();
    p.Price = in.ConsumeRandomLengthString(32);
    // The index range is inclusive and must match the six entries of kRates.
    p.TaxRate = in.ConsumeBool() ? kRates[in.ConsumeIntegralInRange<size_t>(0, 5)] : in.ConsumeRandomLengthString(8);
    CheckAmount(p.Price);
    CheckQuantity(p.Quantity, p.Price);
    CheckName(p.Name, 40);
    CheckName(p.Name, 3);
    order.Products.push_back(std::move(p));
  }
  for (std::string_view protocol : {"elzab", "postnet"}) {
    auto lines = dispatch::Build(protocol, "fiscal_receipt", order);
    // Fail does not return, so lines holds a value when it is dereferenced below.
    fuzz::Check(lines.has_value(), "a fiscal receipt always builds");
    fuzz::CheckFrameSafe(protocol, *lines);
  }
  return 0;
}
