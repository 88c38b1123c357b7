// The built agent against qm-opsim, qm-regsim and the real CUPS scheduler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/harness.h"

using namespace qm::e2e;
using qm::base::Json;
namespace fs = std::filesystem;

namespace {

auto Received(const std::string& channel, const std::string& type) {
  return [channel, type](const Json& e) {
    return e.value("kind", "") == "received" && e.value("channel", "") == channel && e.value("type", "") == type;
  };
}
auto Kind(const std::string& kind) { return [kind](const Json& e) { return e.value("kind", "") == kind; }; }
auto Deleted(const std::string& uuid) {
  return [uuid](const Json& e) { return e.value("kind", "") == "deleted" && e.value("uuid", "") == uuid; };
}

// Both connections authenticated.
bool WaitConnected(OpSim& sim) {
  int seen = 0;
  return sim
      .WaitEvent([&](const Json& e) { return e.value("kind", "") == "authenticated" && ++seen == 2; }, 30s)
      .has_value();
}

// The next "print_result" after `after`, and the "print_status" before it.
Json PrintOutcome(OpSim& sim, uint64_t after) {
  auto status = sim.WaitEvent(Received("print", "print_status"), 20s, after);
  EXPECT_TRUE(status) << "no print_status";
  if (!status) return nullptr;
  EXPECT_EQ((*status)["data"]["status"], "received");
  auto result = sim.WaitEvent(Received("print", "print_result"), 60s, (*status)["seq"].get<uint64_t>());
  EXPECT_TRUE(result) << "no print_result";
  return result ? (*result)["data"] : Json(nullptr);
}

std::set<std::string> PdfOutput() {
  std::set<std::string> out;
  fs::path dir = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") / "PDF";
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) out.insert(f.path().string());
  return out;
}

const Json kReceiptTask = Json::parse(R"({"v":1,"kind":"fiscal_receipt","order":{"id":4711,"total_to_pay":"51.98",
  "products":[{"name":"Kubek ceramiczny 0,33 l","quantity":2,"price":"19.99","tax_rate":"23.00"}],
  "delivery":{"cost":"12.00"}}})");

}  // namespace

TEST(AgentE2E, PrintsLabelsAndReportsFailures) {
  OpSim sim;
  ASSERT_TRUE(sim.Ok());
  RegSim reg({"--protocol", "elzab"});
  Agent agent(sim, Settings(reg.Port(), "elzab"));
  ASSERT_TRUE(WaitConnected(sim)) << agent.Proc().Output();

  auto before = PdfOutput();
  uint64_t at = sim.LastSeq();
  sim.Post("/control/print", Json{{"printer_label", "Label Printer"}});
  Json ok = PrintOutcome(sim, at);
  EXPECT_EQ(ok["status"], "success") << ok;
  EXPECT_FALSE(ok.contains("error"));

  // The label comes out of the cups-pdf queue as a new PDF.
  bool appeared = false;
  for (int i = 0; i < 100 && !appeared; ++i) {
    for (const auto& f : PdfOutput()) appeared = appeared || !before.contains(f);
    if (!appeared) std::this_thread::sleep_for(200ms);  // cups-pdf writes after the job was accepted
  }
  EXPECT_TRUE(appeared) << "no new PDF in ~/PDF";

  struct Case {
    std::string name;
    std::function<void()> send;
    std::string error;
  } cases[] = {
      {"unknown slot", [&] { sim.Post("/control/print", Json{{"printer_label", "Nope"}}); },
       "printer with label \"Nope\" not found in configuration"},
      {"slot without a printer", [&] { sim.Post("/control/print", Json{{"printer_label", "Empty Printer"}}); },
       "no system printer selected for slot \"Empty Printer\""},
      {"missing pdf_url",
       [&] { sim.PostText("/control/send?channel=print", R"({"type":"print_label","data":{"printer_label":"x"}})"); },
       "Invalid print_label data: missing pdf_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    at = sim.LastSeq();
    c.send();
    Json failed = PrintOutcome(sim, at);
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["error"], c.error);
  }
}

TEST(AgentE2E, FiscalReceiptsReachTheRegisterOnce) {
  for (std::string protocol : {"elzab", "postnet"}) {
    SCOPED_TRACE(protocol);
    OpSim sim;
    ASSERT_TRUE(sim.Ok());
    RegSim reg({"--protocol", protocol, "--delay", "500"});
    Agent agent(sim, Settings(reg.Port(), protocol));
    ASSERT_TRUE(WaitConnected(sim)) << agent.Proc().Output();

    sim.Post("/control/fiscal", Json{{"uuid", "task-1"}, {"task", kReceiptTask}});
    // The server sends the same task again every 3 s while it is queued: a delivery that arrives while the
    // first still runs is held back, so the register prints one receipt.
    ASSERT_TRUE(sim.WaitEvent(Deleted("task-1"), 60s)) << agent.Proc().Output() << reg.Proc().Output();
    // Posnet takes lines without answering them, so the register may still be printing the last ones.
    EXPECT_TRUE(reg.Proc().WaitLineContaining(" closed", 20s)) << reg.Proc().Output();
    EXPECT_EQ(reg.Count(" closed"), 1) << reg.Proc().Output();
    EXPECT_GE(reg.Count("sale \"Kubek ceramiczny 0 33 l\""), 1) << reg.Proc().Output();

    // Delivered again after it was completed: deleted again without touching the register.
    uint64_t at = sim.LastSeq();
    sim.Post("/control/fiscal", Json{{"uuid", "task-1"}, {"task", kReceiptTask}});
    ASSERT_TRUE(sim.WaitEvent(Deleted("task-1"), 30s, at));
    EXPECT_EQ(reg.Count(" closed"), 1) << reg.Proc().Output();
  }
}

TEST(AgentE2E, FailedTasksStayQueued) {
  struct Case {
    std::string name;
    std::string protocol;
    std::vector<std::string> regArgs;
    bool registerDown;
    std::string logged;  // in the agent's log
  } cases[] = {
      {"no protocol", "", {"--protocol", "elzab"}, false, "fiscal: protocol is not configured"},
      {"register unreachable", "elzab", {"--protocol", "elzab"}, true, "register_connect_failed"},
      {"refused line", "elzab", {"--protocol", "elzab", "--refuse", "LIT"}, false, "register_device_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpSim sim;
    ASSERT_TRUE(sim.Ok());
    auto reg = std::make_unique<RegSim>(c.regArgs);
    int port = reg->Port();
    if (c.registerDown) reg.reset();
    Agent agent(sim, Settings(port, c.protocol));
    ASSERT_TRUE(WaitConnected(sim)) << agent.Proc().Output();

    sim.Post("/control/fiscal", Json{{"uuid", "stays"}, {"task", kReceiptTask}});
    // Delivered, tried and failed at least twice; never deleted.
    int deliveries = 0;
    sim.WaitEvent([&](const Json& e) { return e.value("kind", "") == "redelivered" && ++deliveries == 2; }, 30s);
    auto log = fs::path(agent.Dir()) / "kv-printer" / "logs" / "app.log";
    EXPECT_FALSE(sim.WaitEvent(Kind("deleted"), 1s));
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"fiscal task failed\""), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    auto state = sim.State();
    EXPECT_NE(qm::base::Dump(state).find("\"stays\""), std::string::npos) << state;
    if (reg) {
      EXPECT_EQ(reg->Count(" closed"), 0);
    }
  }
}

TEST(AgentE2E, InvalidTokenStopsThatConnectionOnly) {
  OpSim sim;
  ASSERT_TRUE(sim.Ok());
  RegSim reg({"--protocol", "elzab"});
  Agent agent(sim, Settings(reg.Port(), "elzab"));
  ASSERT_TRUE(WaitConnected(sim));

  uint64_t at = sim.LastSeq();
  sim.PostText("/control/send?channel=print", "Invalid printer token");
  ASSERT_TRUE(agent.Proc().WaitLineContaining("invalid printer token - stopping reconnection", 10s) ||
              sim.WaitEvent(Kind("closed"), 10s, at));
  // Longer than one reconnect interval: the print connection stays down, the cash connection stays up.
  EXPECT_FALSE(sim.WaitEvent(
      [](const Json& e) { return e.value("kind", "") == "connected" && e.value("channel", "") == "print"; }, 8s,
      at));
  auto state = sim.State();
  EXPECT_NE(qm::base::Dump(state).find("cash"), std::string::npos);
  at = sim.LastSeq();
  sim.Post("/control/fiscal", Json{{"uuid", "after-notice"}, {"task", kReceiptTask}});
  EXPECT_TRUE(sim.WaitEvent(Deleted("after-notice"), 30s, at));
}

TEST(AgentE2E, ReconnectsAfterTheServerRestartsAndExitsCleanly) {
  auto sim = std::make_unique<OpSim>();
  ASSERT_TRUE(sim->Ok());
  RegSim reg({"--protocol", "elzab"});
  Agent agent(*sim, Settings(reg.Port(), "elzab"));
  ASSERT_TRUE(WaitConnected(*sim));

  OpSim::Ports ports = sim->Bound();
  sim->Stop();
  sim = std::make_unique<OpSim>("demo-token", ports);
  ASSERT_TRUE(sim->Ok());
  EXPECT_TRUE(WaitConnected(*sim)) << agent.Proc().Output();

  agent.Proc().Signal(SIGTERM);
  auto status = agent.Proc().Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << agent.Proc().Output();
}
