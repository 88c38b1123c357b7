// The one place that talks to the cash register. Each operation reads the current register settings, opens
// a fresh link (TCP or serial), wraps it in the configured protocol (ELZAB or Posnet), does its work and
// closes everything again. Every failure is an application error with a code the window can translate.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cashws.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "fiscal/task.h"
#include "logging/logger.h"
#include "wire/ezlab/ezlab.h"
#include "wire/postnet/postnet.h"
#include "wire/stream.h"

namespace qm::app {

class FiscalExecutor final : public FiscalRunner {
 public:
  // Without a logger the process-wide default is used; records carry "component" = "fiscal".
  FiscalExecutor(std::shared_ptr<config::Manager> cfg, std::optional<logging::Logger> log = std::nullopt);

  // Runs the command lines on the register; ctx's deadline bounds the exchange. beforeLast, when set, runs
  // before the last of two or more ELZAB lines (Posnet acknowledges nothing, so there is no such moment).
  base::Result<void> Execute(const base::Context& ctx, std::string_view protocol,
                             const std::vector<std::string>& lines, const BeforeLastLine& beforeLast = {}) override;
  // Asks the register for its state.
  base::Result<fiscal::Status> TestConnection(const base::Context& ctx, std::string_view protocol) override;

  struct Link {
    std::shared_ptr<wire::Stream> RW;
    std::string Target;  // "host:port", or the serial port's name
  };
  // Opens the link from a fresh copy of the settings.
  base::Result<Link> dial(const base::Context& ctx);

  std::chrono::milliseconds dialTimeout{std::chrono::seconds(5)};
  // Pacing of the protocol links; the defaults are the registers' own.
  wire::ezlab::Options ElzabOptions;
  wire::postnet::Options PostnetOptions;

 private:
  // Posnet lines are not acknowledged, so the register is given the link's pause after one operation's last
  // line before the next operation's first: on a new connection, a receipt's opening cancel could otherwise
  // reach the register before the previous receipt's closing line and void it.
  base::Result<void> awaitPostnetTurn(const base::Context& ctx);
  void postnetDone();

  std::shared_ptr<config::Manager> cfg_;
  logging::Logger log_;
  std::mutex paceMu_;
  std::optional<base::Clock::time_point> postnetIdleAt_;  // when the register has had its pause
};

// The register state in the data field of an ELZAB status reply: a hexadecimal bit set (0 when unreadable).
fiscal::Status parseElzabStatus(std::string_view data);

}  // namespace qm::app
