// The one place where a fiscal task's kind meets the configured register protocol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fiscal/task.h"

namespace qm::fiscal::dispatch {

// The command lines for a task of this kind under the protocol ("elzab" or "postnet", compared exactly):
// ELZAB does "open_drawer", "cancel_receipt" and "fiscal_receipt", Posnet "fiscal_receipt" only. The order
// matters for "fiscal_receipt" alone. Fails, with a plain error and nothing built, for an empty protocol,
// an unknown protocol or a kind the protocol does not do. Pure: opens, logs and keeps nothing.
base::Result<std::vector<std::string>> Build(std::string_view protocol, std::string_view kind, const Order& order);

}  // namespace qm::fiscal::dispatch
