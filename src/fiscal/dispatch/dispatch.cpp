/*
 * Chooses a receipt builder by protocol first and kind second, and passes the order's fields on to
 * it. Each protocol's branch ends in its own failure, so an unsupported kind can't fall through to
 * another register's command lines.
 */
#include "fiscal/dispatch/dispatch.h"

#include "base/quote.h"
#include "fiscal/elzab/elzab.h"
#include "fiscal/postnet/postnet.h"

namespace qm::fiscal::dispatch {

base::Result<std::vector<std::string>> Build(std::string_view protocol, std::string_view kind, const Order& order) {
  // Checked apart from unknown names, so a missing setting gives a different message from a
  // misspelt one.
  if (protocol.empty()) return base::Fail("fiscal: protocol is not configured");
  if (protocol == "elzab") {
    if (kind == "open_drawer") return elzab::BuildOpenDrawer();
    if (kind == "cancel_receipt") return elzab::BuildCancelReceipt();
    if (kind == "fiscal_receipt") {
      return elzab::BuildFiscalReceipt(order.ID, order.TotalToPay, order.Products, order.Delivery);
    }
    return base::Failf("fiscal: elzab does not implement kind {}", base::Quote(kind));
  }
  if (protocol == "postnet") {
    if (kind == "fiscal_receipt") {
      return postnet::BuildFiscalReceipt(order.ID, order.TotalToPay, order.Products, order.Delivery);
    }
    return base::Failf("fiscal: postnet does not implement kind {}", base::Quote(kind));
  }
  return base::Failf("fiscal: unknown protocol {}", base::Quote(protocol));
}

}  // namespace qm::fiscal::dispatch
