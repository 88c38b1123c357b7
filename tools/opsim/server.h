// The simulator's network side: two WebSocket endpoints and one HTTP endpoint on 127.0.0.1, served by one
// thread that runs an Asio io_context.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "opsim/core.h"

namespace qm::opsim {

struct Ports {
  uint16_t Print = 0;
  uint16_t Cash = 0;
  uint16_t Http = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual Ports Bound() const = 0;
  // Serves on the calling thread until SIGINT or SIGTERM.
  virtual void Run() = 0;
};

// Binds the three ports (0: ephemeral); say receives every readable line.
base::Result<std::unique_ptr<Server>> Listen(const Options& o, std::function<void(const std::string&)> say);

}  // namespace qm::opsim
