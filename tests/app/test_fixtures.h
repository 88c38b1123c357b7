// Shared pieces of the application tests: a settings store in a temporary folder, the register simulator
// and an event recorder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/cashws.h"
#include "app/events.h"
#include "config/config.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::app::testing {

// A register stand-in for tests in which no receipt's end is ever in doubt: asking the register is a fault.
struct RunnerNeverAsked : FiscalRunner {
  base::Result<fiscal::Status> TestConnection(const base::Context&, std::string_view) override {
    ADD_FAILURE() << "nothing was left in doubt, so the register must not be asked";
    return base::Fail("unexpected status query");
  }
};

class TempConfig {
 public:
  TempConfig() {
    EXPECT_TRUE(dir_.Ok()) << "no temporary folder";
    store = config::NewManager(dir_.Path().string(), logging::Default());
    (void)store->Load();
  }
  void Set(const std::function<void(config::Config&)>& change) {
    config::Config c = store->Get();
    change(c);
    auto r = store->Save(c);
    if (!r) ADD_FAILURE() << "save settings: " << r.error().Text();
  }
  // The register is reached over TCP on the loopback port.
  void UseTCPRegister(int port) {
    Set([&](config::Config& c) {
      c.CashRegister.Type = "tcp";
      c.CashRegister.TCP.Host = "127.0.0.1";
      c.CashRegister.TCP.Port = port;
    });
  }
  std::shared_ptr<config::Manager> store;

 private:
  qm::testsupport::TempDir dir_{"qm-app"};
};

// qm-regsim on an ephemeral TCP port or (with --pty) on a pseudo-terminal; its journal lines come on its
// standard output.
struct Register {
  explicit Register(std::vector<std::string> args)
      : proc(qm::testsupport::BuildDir() + "/qm-regsim", args) {
    auto line = proc.WaitLineContaining("listening ", std::chrono::seconds(30));
    if (!line) {
      ADD_FAILURE() << "qm-regsim did not start: " << proc.Output();
      return;
    }
    if (auto at = line->find("listening pty "); at != std::string::npos) {
      path = line->substr(at + 14);
    } else {
      port = std::stoi(line->substr(line->rfind(':') + 1));
    }
  }
  // Journal lines of one receipt: from its opening to its closing or cancelling line.
  std::vector<std::string> Receipt(std::chrono::milliseconds within) {
    std::vector<std::string> out;
    proc.WaitLine([&](const std::string& l) {
      if (!l.starts_with("receipt ")) return false;
      out.push_back(l);
      return l.ends_with(" closed") || l.ends_with(" cancelled");
    }, within);
    return out;
  }
  qm::testsupport::Process proc;
  int port = 0;
  std::string path;
};

struct Event {
  std::string Name;
  base::Json Payload;
};

class Recorder {
 public:
  EventFunc Func() {
    return [this](std::string_view name, const base::Json& payload) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back({std::string(name), payload});
    };
  }
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Name);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace qm::app::testing
