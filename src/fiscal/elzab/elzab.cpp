/*
 * Turns an order into ELZAB command lines in the sequence of a receipt: cancel, open, sales,
 * notes, close. Amounts are parsed and formatted with a dot, and the comma is put in last because
 * parseFloat reads a text with a comma as 0. The functions share no state.
 */
#include "fiscal/elzab/elzab.h"

#include <algorithm>

#include "fiscal/number.h"
#include "fiscal/sanitize.h"

namespace qm::fiscal::elzab {

namespace {

constexpr char GS = '\x1d';
constexpr char RS = '\x1e';
constexpr int NameMax = 42;
constexpr std::string_view NameFallback = "Towar";

std::string DecimalComma(std::string s) {
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// The value is appended unescaped, so it must not contain GS or RS; product names meet this
// because SanitizeName turns control characters into blanks.
void AddField(std::string& line, char name, std::string_view value) {
  line += RS;
  line += name;
  line += value;
}

// A sale line: name, tax group, quantity, unit price and line total, each in its named field.
std::string SaleLine(std::string_view name, std::string_view letter, std::string_view quantity,
                     std::string_view price, std::string_view total) {
  std::string line = "LIT";
  line += GS;
  line += "GA";
  line += name;
  AddField(line, 'B', letter);
  AddField(line, 'C', quantity);
  AddField(line, 'D', price);
  AddField(line, 'E', total);
  return line;
}

}  // namespace

// The match is on exact text, so "8" or "8.0" gets A, not B.
std::string_view VatLetter(std::string_view taxRate) {
  if (taxRate == "8.00") return "B";
  if (taxRate == "5.00") return "C";
  if (taxRate == "0.00") return "D";
  return "A";
}

std::string formatPrice(std::string_view amount) { return DecimalComma(FormatFixed2(parseFloat(amount))); }

std::string formatQuantity(double quantity) { return DecimalComma(FormatShortest(quantity)); }

// The unit price is not rounded before multiplying. For "19.99" and 0.5 the double product lies
// just under 9.995, so the result is "9.99".
std::string multiply(std::string_view price, double quantity) { return FormatFixed2(parseFloat(price) * quantity); }

std::vector<std::string> BuildCancelReceipt() { return {std::string("LCL") + GS + "RB"}; }

std::vector<std::string> BuildOpenDrawer() { return {"LDO"}; }

std::vector<std::string> BuildFiscalReceipt(int64_t id, std::string_view totalToPay,
                                            const std::vector<Product>& products,
                                            const std::optional<Delivery>& delivery) {
  std::vector<std::string> lines;
  // Six covers the lines besides the products: cancel, open, delivery, order number, payment
  // method and close.
  lines.reserve(products.size() + 6);
  lines.push_back(std::string(IgnorablePrefix) + BuildCancelReceipt().front());
  lines.push_back("LOR");
  for (const Product& p : products) {
    lines.push_back(SaleLine(SanitizeName(p.Name, NameMax, NameFallback), VatLetter(p.TaxRate),
                             formatQuantity(p.Quantity), formatPrice(p.Price),
                             DecimalComma(multiply(p.Price, p.Quantity))));
  }
  // An empty or unreadable cost parses as 0 and so adds no line.
  if (delivery && parseFloat(delivery->Cost) > 0) {
    std::string cost = formatPrice(delivery->Cost);
    // The quantity is 1, so the same text serves as unit price and line total.
    lines.push_back(SaleLine("Dostawa", "A", "1", cost, cost));
  }
  if (id != 0) lines.push_back(std::string("LAL") + GS + "QAANUMER" + RS + "BAA" + std::to_string(id));
  lines.push_back(std::string("LAL") + GS + "QAASPOSOB ZAPLATY:" + RS + "BAAllegro");
  lines.push_back(std::string("LCL") + GS + "RA" + formatPrice(totalToPay));
  return lines;
}

}  // namespace qm::fiscal::elzab
