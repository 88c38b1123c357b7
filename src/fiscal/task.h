// The fiscal task: the JSON document in which the operator's server describes one fiscal job, and the
// register state that a register test reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qm::fiscal {

// One receipt line. Amounts stay decimal texts ("." as decimal point) until a receipt builder reads them.
struct Product {
  std::string Name;     // "name": as the shop has it, any characters
  double Quantity = 0;  // "quantity": any JSON number, may be fractional; always finite when decoded
  std::string Price;    // "price": unit price in złoty
  std::string TaxRate;  // "tax_rate": "23.00", "8.00", "5.00" or "0.00", compared as exact text

  bool operator==(const Product&) const = default;
};

struct Delivery {
  std::string Cost;  // "cost": shipping charge in złoty

  bool operator==(const Delivery&) const = default;
};

struct Order {
  int64_t ID = 0;                               // "id": the shop's order number; 0 means none
  std::string TotalToPay;                       // "total_to_pay": amount paid for the whole receipt
  std::vector<Product> Products;                // "products": the receipt lines, in order
  std::optional<fiscal::Delivery> Delivery;     // "delivery": absent or null means no shipping charge

  bool operator==(const Order&) const = default;
};

struct Task {
  int64_t V = 0;        // "v": format version, logged only
  std::string Kind;     // "kind": "fiscal_receipt", "cancel_receipt" or "open_drawer"
  fiscal::Order Order;  // "order": needed only by "fiscal_receipt"

  bool operator==(const Task&) const = default;
};

// Decodes a task document into out. A value of the wrong JSON type makes the task unreadable: the first
// such error is returned. Decoding still goes on past it, so that out holds whatever could be read (the
// cash channel reports the kind of an unreadable task). Unknown keys are ignored, keys match
// case-insensitively, a missing key or a JSON null leaves the zero value. Text that is not JSON at all
// leaves out untouched.
base::Result<void> DecodeTask(std::string_view text, Task& out);

// The state of the register as a register test reports it.
struct Status {
  bool Online = false;        // "online": the register answered
  bool FiscalMode = false;    // "fiscalMode"
  bool ReceiptOpen = false;   // "receiptOpen"
  bool PaperEnd = false;      // "paperEnd"
  bool PaperNearEnd = false;  // "paperNearEnd"
  bool Error = false;         // "error": the register reports an error

  bool operator==(const Status&) const = default;
};

// The window's form of a Status, keys in the order of the record.
base::Json ToJson(const Status& s);

}  // namespace qm::fiscal
