// Runs the built agent against the operator-server and register simulators, with a private settings
// folder, for end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::e2e {

using namespace std::chrono_literals;

struct SimPorts {
  int Print = 0, Cash = 0, HTTP = 0;  // 0: any free port
};

// qm-opsim on ephemeral (or given) ports, driven through its control interface.
class OpSim {
 public:
  using Ports = SimPorts;
  explicit OpSim(const std::string& token = "demo-token", SimPorts ports = {});
  ~OpSim();

  bool Ok() const { return ok_; }
  Ports Bound() const { return ports_; }
  std::string PrintURL() const { return urls_.value("print_ws_url", ""); }
  std::string CashURL() const { return urls_.value("cash_ws_url", ""); }
  std::string APIBase() const { return urls_.value("api_base_url", ""); }
  std::string HTTPBase() const { return urls_.value("http_base_url", ""); }

  // POST to the control interface; the answer's JSON body.
  base::Json Post(const std::string& path, const base::Json& body = base::Json::object());
  base::Json PostText(const std::string& path, const std::string& body);
  base::Json State();
  // The first event after `after` (0: any since the start) that pred accepts, waiting up to `within`.
  std::optional<base::Json> WaitEvent(const std::function<bool(const base::Json&)>& pred,
                                      std::chrono::milliseconds within = 20s, uint64_t after = 0);
  // Every event so far.
  std::vector<base::Json> Events();
  uint64_t LastSeq();
  void Stop();

 private:
  std::unique_ptr<testsupport::Process> proc_;
  base::Json urls_;
  Ports ports_;
  bool ok_ = false;
};

// qm-regsim on an ephemeral TCP port.
class RegSim {
 public:
  explicit RegSim(std::vector<std::string> args);
  bool Ok() const { return port_ != 0; }
  int Port() const { return port_; }
  testsupport::Process& Proc() { return *proc_; }
  // Journal lines that contain text.
  int Count(const std::string& text) const;

 private:
  std::unique_ptr<testsupport::Process> proc_;
  int port_ = 0;
};

// The agent with its own settings folder, written before it starts. When the test has failed, the folder is
// kept and the end of the agent's log is printed.
class Agent {
 public:
  Agent(const OpSim& server, const base::Json& settings);
  ~Agent();
  testsupport::Process& Proc() { return *proc_; }
  std::string Dir() const { return dir_.Path().string(); }
  std::filesystem::path LogPath() const;
  // The records of the agent's log file so far.
  std::vector<base::Json> LogRecords() const;
  // Waits until the agent's log file holds the n-th record for which pred is true.
  bool WaitRecords(const std::function<bool(const base::Json&)>& pred, int n, std::chrono::milliseconds within);

 private:
  testsupport::TempDir dir_{"qm-e2e"};
  std::unique_ptr<testsupport::Process> proc_;
};

// Settings with the demo token, the label slot on the first CUPS queue, the invoice slot on the second and the
// register on 127.0.0.1:port.
base::Json Settings(int registerPort, const std::string& protocol);
// The cups-pdf queues the tests print on (scripts/cups-up makes both).
std::string Queue();
std::string Queue2();

}  // namespace qm::e2e
