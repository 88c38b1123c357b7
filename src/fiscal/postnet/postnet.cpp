/*
 * Builds the Posnet command lines of one receipt, writing each field's name directly before its
 * value. Amounts pass through grosze and leave as whole numbers without a separator. Names pass
 * through SanitizeName, which turns a tab into a blank so that it can't end a field early.
 */
#include "fiscal/postnet/postnet.h"

#include "fiscal/number.h"
#include "fiscal/sanitize.h"

namespace qm::fiscal::postnet {

namespace {

constexpr int NameMax = 40;
constexpr std::string_view NameFallback = "Towar";

void AddField(std::string& line, std::string_view name, std::string_view value) {
  line += name;
  line += value;
  line += '\t';
}

}  // namespace

std::string_view RateField(std::string_view taxRate) {
  taxRate = nonEmpty(taxRate, "23.00");
  // 5 % and 0 % have groups of their own on the register; folding them into the 23 % group would put the
  // wrong tax on a fiscal receipt.
  if (taxRate == "8.00") return "vt1";
  if (taxRate == "5.00") return "vt2";
  if (taxRate == "0.00") return "vt3";
  return "vt0";
}

// Rounding absorbs the binary error of the product: 0.29 * 100 comes out just below 29, and
// cutting off the decimals would give 28.
std::string grosze(std::string_view amount) { return FormatRounded(parseFloat(amount) * 100); }

std::string formatQuantity(double quantity) {
  // The negated test also catches NaN, which fails every ordered comparison.
  if (!(quantity > 0)) return "1";
  return FormatShortest(quantity);
}

// The result points into one of the two arguments, so that text must outlive it.
std::string_view nonEmpty(std::string_view s, std::string_view fallback) { return s.empty() ? fallback : s; }

std::vector<std::string> BuildFiscalReceipt(int64_t /*id*/, std::string_view totalToPay,
                                            const std::vector<Product>& products,
                                            const std::optional<Delivery>& delivery) {
  std::vector<std::string> lines;
  lines.reserve(products.size() + 4);
  lines.push_back("prncancel\t");
  lines.push_back("trinit\tbm1\t");
  for (const Product& p : products) {
    std::string line = "trline\t";
    AddField(line, "na", SanitizeName(p.Name, NameMax, NameFallback));
    AddField(line, "pr", grosze(p.Price));
    // The rate is carried by the field's name and the value stays empty: "8.00" adds just "vt1"
    // and a tab.
    AddField(line, RateField(p.TaxRate), "");
    AddField(line, "il", formatQuantity(p.Quantity));
    lines.push_back(std::move(line));
  }
  if (delivery && parseFloat(delivery->Cost) > 0) {
    lines.push_back("trline\tnaDostawa\tpr" + grosze(delivery->Cost) + "\tvt0\t");
  }
  lines.push_back("trend\tto" + grosze(totalToPay) + "\t");
  return lines;
}

}  // namespace qm::fiscal::postnet
