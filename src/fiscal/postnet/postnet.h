// Receipt builder for registers that speak the Posnet protocol: the command lines that print one fiscal
// receipt. It only produces text; the Posnet link frames and sends it. Posnet registers get fiscal receipts
// only.
//
// A line is the command name, TAB, then fields of a two-letter name and a value, each closed by a TAB, so
// every line ends with a TAB. All lines are ASCII.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/task.h"

namespace qm::fiscal::postnet {

// The lines of one fiscal receipt: cancel whatever is in progress, start the transaction, one sale line per
// product, the delivery line when it costs more than 0, and the end with the total. Never fails:
// unreadable amounts are sent as 0. The order number is not printed (the parameter keeps the signature of
// the ELZAB builder) and the total is not compared with the sum of the lines.
std::vector<std::string> BuildFiscalReceipt(int64_t id, std::string_view totalToPay,
                                            const std::vector<Product>& products,
                                            const std::optional<Delivery>& delivery);

// The rate field of a sale line: "23.00" vt0, "8.00" vt1, "5.00" vt2, "0.00" vt3; an empty rate counts as
// "23.00" and any other text also gives vt0. The fields name the register's rates A to D, the same groups
// the ELZAB builder uses.
std::string_view RateField(std::string_view taxRate);

// An amount text in whole grosze: read as a double, times 100, rounded with halves away from zero
// ("19.99" gives "1999", "0.29" gives "29", "0.005" gives "1"); empty or unreadable gives "0".
std::string grosze(std::string_view amount);
// A quantity: 0 or less gives "1"; whole numbers without decimals ("2"), others in the shortest form that
// reads back, "." as decimal point ("0.5").
std::string formatQuantity(double quantity);
// s, or fallback when s is empty.
std::string_view nonEmpty(std::string_view s, std::string_view fallback);

}  // namespace qm::fiscal::postnet
