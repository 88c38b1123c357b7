// The fuzz build has no network: a WebSocket client made here never connects, and what it would send is
// dropped (its send operations report false).
#include "wsclient/transport.h"

namespace qm::wsclient::detail {

namespace {

class NoLoop final : public Loop {
 public:
  base::Result<std::shared_ptr<Conn>> Dial(const std::string&, std::chrono::milliseconds) override {
    return base::Fail("no network in the fuzz build");
  }
  void Interrupt() override {}
};

}  // namespace

std::unique_ptr<Loop> NewLoop() { return std::make_unique<NoLoop>(); }

}  // namespace qm::wsclient::detail
