// Receipt builder for registers that speak the ELZAB protocol: the command lines that print one fiscal
// receipt, cancel a receipt or open the drawer. It only produces text; the ELZAB link frames and sends it.
//
// A line is a three-letter command, then for commands with parameters GS (0x1D) and fields separated by
// RS (0x1E), each field named by its leading letters. All lines are ASCII.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/task.h"

namespace qm::fiscal::elzab {

// Marks a line whose failure or refusal the link treats as harmless; the link strips it before sending.
inline constexpr std::string_view IgnorablePrefix = "@@IGNORABLE@@";

// The lines of one fiscal receipt: cancel whatever receipt was left open (ignorable), open, one sale line
// per product, the delivery line when it costs more than 0, the order number when not 0, the payment
// method, and the close with the total paid. Never fails: unreadable amounts are written as 0,00. The
// total is not compared with the sum of the lines.
std::vector<std::string> BuildFiscalReceipt(int64_t id, std::string_view totalToPay,
                                            const std::vector<Product>& products,
                                            const std::optional<Delivery>& delivery);

// "LCL" GS "RB": cancel the open receipt.
std::vector<std::string> BuildCancelReceipt();

// "LDO": open the cash drawer.
std::vector<std::string> BuildOpenDrawer();

// The register's tax group letter for a rate text: "23.00" A, "8.00" B, "5.00" C, "0.00" D, anything
// else A.
std::string_view VatLetter(std::string_view taxRate);

// Number forms of the lines, "," as decimal separator.
// An amount text with exactly two decimals (ties to even on the exact double): "19.99" gives "19,99",
// "5" gives "5,00"; an empty or unreadable text gives "0,00".
std::string formatPrice(std::string_view amount);
// A quantity: whole numbers without decimals ("2"), others in the shortest form that reads back ("0,5").
std::string formatQuantity(double quantity);
// The unit price text times the quantity in double precision, with two decimals and "." ("39.98").
std::string multiply(std::string_view price, double quantity);

}  // namespace qm::fiscal::elzab
