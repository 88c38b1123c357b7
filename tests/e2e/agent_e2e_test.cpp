// The built agent against qm-opsim, qm-regsim and the real CUPS scheduler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "support/refusing_port.h"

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
auto OnChannel(const std::string& kind, const std::string& channel) {
  return [kind, channel](const Json& e) { return e.value("kind", "") == kind && e.value("channel", "") == channel; };
}
auto Deleted(const std::string& uuid) {
  return [uuid](const Json& e) { return e.value("kind", "") == "deleted" && e.value("uuid", "") == uuid; };
}
auto Record(const std::string& msg) { return [msg](const Json& r) { return r.value("msg", "") == msg; }; }

// Both connections authenticated.
bool WaitConnected(OpSim& sim) {
  int seen = 0;
  return sim
      .WaitEvent([&](const Json& e) { return e.value("kind", "") == "authenticated" && ++seen == 2; }, 30s)
      .has_value();
}

// The next "print_result" after `after`, and the "print_status" before it.
Json PrintOutcome(OpSim& sim, uint64_t after) {
  auto status = sim.WaitEvent(Received("print", "print_status"), 30s, after);
  EXPECT_TRUE(status) << "no print_status";
  if (!status) return nullptr;
  EXPECT_EQ((*status)["data"]["status"], "received");
  auto result = sim.WaitEvent(Received("print", "print_result"), 90s, (*status)["seq"].get<uint64_t>());
  EXPECT_TRUE(result) << "no print_result";
  return result ? (*result)["data"] : Json(nullptr);
}

fs::path OutputDir() {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/root") / "PDF";
}

struct ToolRun {
  int status;
  std::string output;
};

// Runs a program to its end (both output streams read to their end).
ToolRun Run(const std::string& path, const std::vector<std::string>& args) {
  qm::testsupport::Process p(path, args);
  auto st = p.Wait(60s);
  p.WaitLine([](const std::string&) { return false; }, 60s);
  return {st.value_or(-1), p.Output()};
}

// The text of job `id`'s output: cups-pdf writes it into ~/PDF as a file ending in "job_<id>.pdf", which may
// still be growing when it first appears, so read it until its text shows `text` or the time is up. The
// folder is shared with the other printing tests: only this job's file is looked at.
std::string JobText(int id, const std::string& text, std::chrono::seconds within) {
  const std::string suffix = "job_" + std::to_string(id) + ".pdf";
  auto deadline = std::chrono::steady_clock::now() + within;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(OutputDir(), ec)) {
      if (!f.path().filename().string().ends_with(suffix)) continue;
      auto txt = Run("/usr/bin/pdftotext", {f.path().string(), "-"});
      last = txt.output;
      if (txt.status == 0 && last.find(text) != std::string::npos) {
        fs::remove(f.path(), ec);
        return last;
      }
    }
    std::this_thread::sleep_for(250ms);  // cups-pdf writes after the scheduler has taken the job
  }
  return last;
}

// The queue that holds job `id`, as the scheduler reports it ("<queue>-<id>" in lpstat's job list).
std::string QueueOfJob(int id) {
  auto out = Run("/usr/bin/lpstat", {"-W", "all", "-o"}).output;
  const std::string tail = "-" + std::to_string(id);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::string first = line.substr(0, line.find(' '));
    if (first.size() > tail.size() && first.ends_with(tail)) return first.substr(0, first.size() - tail.size());
  }
  return "";
}

Json Task(int id, const std::string& product) {
  return Json{{"v", 1},
              {"kind", "fiscal_receipt"},
              {"order",
               {{"id", id},
                {"total_to_pay", "19.99"},
                {"products", Json::array({{{"name", product}, {"quantity", 1}, {"price", "19.99"}, {"tax_rate", "23.00"}}})}}}};
}

const Json kReceiptTask = Json::parse(R"({"v":1,"kind":"fiscal_receipt","order":{"id":4711,"total_to_pay":"51.98",
  "products":[{"name":"Kubek ceramiczny 0,33 l","quantity":2,"price":"19.99","tax_rate":"23.00"}],
  "delivery":{"cost":"12.00"}}})");

bool Contains(const Json& list, const std::string& uuid) {
  if (!list.is_array()) return false;
  for (const auto& e : list) {
    if ((e.is_string() && e == uuid) || (e.is_object() && e.value("uuid", "") == uuid)) return true;
  }
  return false;
}

}  // namespace

TEST(AgentE2E, PrintsLabelsOnTheirSlotsQueueAndReportsFailures) {
  OpSim sim;
  ASSERT_TRUE(sim.Ok());
  RegSim reg({"--protocol", "elzab"});
  Agent agent(sim, Settings(reg.Port(), "elzab"));
  ASSERT_TRUE(WaitConnected(sim));

  // Each slot prints on its own queue; each page is the document sent for it.
  struct Slot {
    std::string label, queue;
  } slots[] = {{"Label Printer", Queue()}, {"Factura Printer", Queue2()}};
  int printed = 0;
  for (const auto& s : slots) {
    SCOPED_TRACE(s.label);
    std::string stem = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++printed);
    uint64_t at = sim.LastSeq();
    sim.Post("/control/print", Json{{"pdf_url", sim.HTTPBase() + "/labels/" + stem + ".pdf"}, {"printer_label", s.label}});
    Json ok = PrintOutcome(sim, at);
    EXPECT_EQ(ok["status"], "success") << ok;
    EXPECT_FALSE(ok.contains("error"));

    // The agent's log names the queue and the job the scheduler took.
    ASSERT_TRUE(agent.WaitRecords(Record("CUPS submission finished"), printed, 30s));
    std::vector<Json> submitted, finished;
    for (const auto& r : agent.LogRecords()) {
      if (Record("submitting print job")(r)) submitted.push_back(r);
      if (Record("CUPS submission finished")(r)) finished.push_back(r);
    }
    ASSERT_EQ(submitted.size(), static_cast<size_t>(printed));
    ASSERT_EQ(finished.size(), static_cast<size_t>(printed));
    EXPECT_EQ(submitted.back().value("printer", ""), s.queue);
    int job = finished.back().value("jobId", 0);
    ASSERT_GT(job, 0) << finished.back();
    EXPECT_EQ(QueueOfJob(job), s.queue) << "job " << job;
    std::string text = JobText(job, "Parcel " + stem, 90s);
    EXPECT_NE(text.find("Parcel " + stem), std::string::npos) << "job " << job << " in " << OutputDir() << ": " << text;
  }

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
    uint64_t at = sim.LastSeq();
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
    ASSERT_TRUE(WaitConnected(sim));

    sim.Post("/control/fiscal", Json{{"uuid", "task-1"}, {"task", kReceiptTask}});
    // The server sends the same task again every 3 s while it is queued: a delivery that arrives while the
    // first still runs is held back, so the register prints one receipt.
    ASSERT_TRUE(sim.WaitEvent(Deleted("task-1"), 90s)) << reg.Proc().Output();
    // Posnet takes lines without answering them, so the register may still be printing the last ones.
    EXPECT_TRUE(reg.Proc().WaitLineContaining(" closed", 30s)) << reg.Proc().Output();
    EXPECT_EQ(reg.Count(" closed"), 1) << reg.Proc().Output();
    EXPECT_GE(reg.Count("sale \"Kubek ceramiczny 0 33 l\""), 1) << reg.Proc().Output();

    // Delivered again after it was completed: deleted again without touching the register.
    uint64_t at = sim.LastSeq();
    sim.Post("/control/fiscal", Json{{"uuid", "task-1"}, {"task", kReceiptTask}});
    ASSERT_TRUE(sim.WaitEvent(Deleted("task-1"), 30s, at));
    EXPECT_EQ(reg.Count(" closed"), 1) << reg.Proc().Output();
  }
}

TEST(AgentE2E, TasksDeliveredTogetherReachTheRegisterOneAfterAnother) {
  OpSim sim;
  ASSERT_TRUE(sim.Ok());
  // Slow answers: two tasks running at once would overlap on the register for certain.
  RegSim reg({"--protocol", "elzab", "--delay", "150"});
  Agent agent(sim, Settings(reg.Port(), "elzab"));
  ASSERT_TRUE(WaitConnected(sim));

  sim.Post("/control/fiscal", Json{{"uuid", "first"}, {"task", Task(101, "Kubek A")}});
  sim.Post("/control/fiscal", Json{{"uuid", "second"}, {"task", Task(102, "Kubek B")}});
  ASSERT_TRUE(sim.WaitEvent(Deleted("first"), 90s)) << reg.Proc().Output();
  ASSERT_TRUE(sim.WaitEvent(Deleted("second"), 90s)) << reg.Proc().Output();
  ASSERT_TRUE(reg.Proc().WaitLine([n = 0](const std::string& l) mutable { return l.ends_with(" closed") && ++n == 2; },
                                  30s))
      << reg.Proc().Output();

  // Each receipt from its opening to its closing, with nothing of the other in between.
  std::vector<std::string> journal;
  for (const auto& l : reg.Proc().Lines()) {
    if (l.starts_with("receipt ")) journal.push_back(l);
  }
  std::vector<std::vector<std::string>> receipts;
  bool open = false;
  for (const auto& l : journal) {
    EXPECT_EQ(l.find(" cancelled"), std::string::npos) << reg.Proc().Output();
    if (l.ends_with(" opened")) {
      EXPECT_FALSE(open) << "a receipt opened while another was open:\n" << reg.Proc().Output();
      receipts.emplace_back();
      open = true;
    }
    if (!receipts.empty()) receipts.back().push_back(l);
    if (l.ends_with(" closed")) open = false;
  }
  ASSERT_EQ(receipts.size(), 2u) << reg.Proc().Output();
  std::set<std::string> products;
  for (const auto& r : receipts) {
    int sales = 0;
    for (const auto& l : r) {
      if (l.find(" sale \"Kubek A\"") != std::string::npos) products.insert("A"), ++sales;
      if (l.find(" sale \"Kubek B\"") != std::string::npos) products.insert("B"), ++sales;
    }
    EXPECT_EQ(sales, 1) << reg.Proc().Output();
    EXPECT_TRUE(r.back().ends_with(" closed")) << reg.Proc().Output();
  }
  EXPECT_EQ(products, (std::set<std::string>{"A", "B"}));
}

TEST(AgentE2E, FailedTasksStayQueuedAndAreTriedAgain) {
  qm::testsupport::RefusingPort nowhere;
  ASSERT_TRUE(nowhere.Ok());
  struct Case {
    std::string name;
    std::string protocol;
    std::vector<std::string> regArgs;  // empty: no register, the port refuses
    std::string code;                  // of the logged failure
  } cases[] = {
      {"no protocol", "", {"--protocol", "elzab"}, "internal"},
      {"register unreachable", "elzab", {}, "register_connect_failed"},
      {"refused line", "elzab", {"--protocol", "elzab", "--refuse", "LIT"}, "register_device_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpSim sim;
    ASSERT_TRUE(sim.Ok());
    std::unique_ptr<RegSim> reg;
    if (!c.regArgs.empty()) reg = std::make_unique<RegSim>(c.regArgs);
    Agent agent(sim, Settings(reg ? reg->Port() : nowhere.Port(), c.protocol));
    ASSERT_TRUE(WaitConnected(sim));

    sim.Post("/control/fiscal", Json{{"uuid", "stays"}, {"task", kReceiptTask}});
    // Delivered, tried and failed, then delivered and tried again: each try is a failure in the log.
    auto failure = [&](const Json& r) {
      return Record("fiscal task failed")(r) && r.value("uuid", "") == "stays" && r.value("code", "") == c.code;
    };
    EXPECT_TRUE(agent.WaitRecords(failure, 2, 60s)) << "not tried twice";
    EXPECT_FALSE(sim.WaitEvent(Kind("deleted"), 1s));
    auto state = sim.State();
    EXPECT_TRUE(Contains(state["queue"], "stays")) << state;
    EXPECT_FALSE(Contains(state["deleted"], "stays")) << state;
    if (reg) {
      EXPECT_EQ(reg->Count(" closed"), 0) << reg->Proc().Output();
    }
  }
}

TEST(AgentE2E, InvalidTokenStopsThatConnectionOnly) {
  struct Case {
    std::string channel, other;  // the opsim's channel names
    std::string component;       // of the agent's log record
  } cases[] = {
      {"print", "cash", "PrinterWebSocket"},
      {"cash", "print", "CashRegisterWebSocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    OpSim sim;
    ASSERT_TRUE(sim.Ok());
    RegSim reg({"--protocol", "elzab"});
    Agent agent(sim, Settings(reg.Port(), "elzab"));
    ASSERT_TRUE(WaitConnected(sim));

    uint64_t at = sim.LastSeq();
    sim.PostText("/control/send?channel=" + c.channel, "Invalid printer token");
    EXPECT_TRUE(agent.WaitRecords(
        [&](const Json& r) {
          return Record("invalid printer token - stopping reconnection")(r) && r.value("component", "") == c.component;
        },
        1, 30s));
    ASSERT_TRUE(sim.WaitEvent(OnChannel("closed", c.channel), 30s, at));
    // Longer than one reconnect interval: that connection stays down, the other stays up.
    EXPECT_FALSE(sim.WaitEvent(OnChannel("connected", c.channel), 8s, at));
    auto state = sim.State();
    EXPECT_EQ(state[c.channel]["authenticated"], 0) << state;
    EXPECT_EQ(state[c.other]["authenticated"], 1) << state;

    // The other connection still does its work.
    at = sim.LastSeq();
    if (c.other == "cash") {
      sim.Post("/control/fiscal", Json{{"uuid", "after-notice"}, {"task", kReceiptTask}});
      EXPECT_TRUE(sim.WaitEvent(Deleted("after-notice"), 60s, at));
    } else {
      sim.Post("/control/print", Json{{"printer_label", "Nope"}});
      EXPECT_EQ(PrintOutcome(sim, at)["status"], "error");
    }
  }
}

TEST(AgentE2E, ReconnectsAfterTheServerRestartsAndExitsCleanly) {
  auto sim = std::make_unique<OpSim>();
  ASSERT_TRUE(sim->Ok());
  RegSim reg({"--protocol", "elzab"});
  Agent agent(*sim, Settings(reg.Port(), "elzab"));
  ASSERT_TRUE(WaitConnected(*sim));

  // The agent knows the server by its ports: the new server takes the same ones.
  OpSim::Ports ports = sim->Bound();
  sim->Stop();
  sim = std::make_unique<OpSim>("demo-token", ports);
  ASSERT_TRUE(sim->Ok());
  EXPECT_TRUE(WaitConnected(*sim));

  agent.Proc().Signal(SIGTERM);
  auto status = agent.Proc().Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}
