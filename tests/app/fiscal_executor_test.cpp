#include <gtest/gtest.h>

#include "app/fiscal_executor.h"
#include "apperr/apperr.h"
#include "app/test_fixtures.h"
#include "fiscal/elzab/elzab.h"
#include "support/process.h"

using namespace qm;
using namespace std::chrono_literals;
using app::testing::TempConfig;
using testsupport::Process;

namespace {

// qm-regsim on an ephemeral TCP port; its journal lines come on its standard output.
struct Register {
  explicit Register(std::vector<std::string> args)
      : proc(testsupport::BuildDir() + "/qm-regsim", args) {
    auto line = proc.WaitLineContaining("listening tcp 127.0.0.1:", 10s);
    if (!line) {
      ADD_FAILURE() << "qm-regsim did not start: " << proc.Output();
      return;
    }
    port = std::stoi(line->substr(line->rfind(':') + 1));
  }
  Process proc;
  int port = 0;
};

std::string CodeOf(const base::Error& e) { return apperr::ToPayload(e).Code; }

const std::vector<std::string> kElzabReceipt =
    fiscal::elzab::BuildFiscalReceipt(1234, "19.99", {{"Kubek", 1, "19.99", "23.00"}}, std::nullopt);

}  // namespace

TEST(ParseElzabStatus, Bits) {
  struct Case {
    std::string data;
    fiscal::Status want;
  } cases[] = {
      {"3", {true, true, true, false, false, false}},
      {"1F", {true, true, true, true, true, true}},
      {"1f", {true, true, true, true, true, true}},
      {"  4 ", {true, false, false, true, false, false}},
      {"20", {true, false, false, false, false, false}},  // higher bits ignored
      {"xyz", {true, false, false, false, false, false}},
      {"", {true, false, false, false, false, false}},
      {"100000000", {true, false, false, false, false, false}},  // beyond 32 bits reads as 0
      {"-1", {true, false, false, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::parseElzabStatus(c.data), c.want) << c.data;
}

TEST(FiscalExecutor, ElzabAgainstTheSimulator) {
  Register reg({"--protocol", "elzab", "--status", "3"});
  TempConfig cfg;
  cfg.Set([&](config::Config& c) {
    c.CashRegister.Type = "tcp";
    c.CashRegister.TCP.Host = "127.0.0.1";
    c.CashRegister.TCP.Port = reg.port;
  });
  app::FiscalExecutor ex(cfg.store);
  ex.ElzabOptions.Pause = 10ms;

  auto st = ex.TestConnection(base::Context::Background(), "elzab");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*st, (fiscal::Status{true, true, true, false, false, false}));

  // No protocol: the link is opened and closed, then refused.
  auto none = ex.Execute(base::Context::Background(), "", kElzabReceipt);
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "register_not_connected");
  EXPECT_EQ(none.error().Text(), "cash register protocol is not configured; open Settings to pick one");
  auto caps = ex.Execute(base::Context::Background(), "ELZAB", kElzabReceipt);
  ASSERT_FALSE(caps);
  EXPECT_EQ(CodeOf(caps.error()), "invalid_payload");
  EXPECT_EQ(caps.error().Text(), "unknown cash register protocol: ELZAB");
  auto empty = ex.Execute(base::Context::Background(), "elzab", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no commands to execute");

  auto ok = ex.Execute(base::Context::Background(), "elzab", kElzabReceipt);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(reg.proc.WaitLineContaining("sale \"Kubek\"", 10s)) << reg.proc.Output();
}

TEST(FiscalExecutor, RefusalsAndStatusErrorsCarryTheirCodes) {
  Register reg({"--protocol", "elzab", "--refuse", "LIT=E4", "--refuse", "st\\t=E7"});
  TempConfig cfg;
  cfg.Set([&](config::Config& c) {
    c.CashRegister.TCP.Host = "127.0.0.1";
    c.CashRegister.TCP.Port = reg.port;
  });
  app::FiscalExecutor ex(cfg.store);
  ex.ElzabOptions.Pause = 10ms;

  auto refused = ex.Execute(base::Context::Background(), "elzab", kElzabReceipt);
  ASSERT_FALSE(refused);
  auto p = apperr::ToPayload(refused.error());
  EXPECT_EQ(p.Code, "register_device_error");
  EXPECT_TRUE(p.Message.starts_with("cash register rejected the transaction: ")) << p.Message;
  EXPECT_EQ(p.Params.at("target"), "127.0.0.1:" + std::to_string(reg.port));

  auto st = ex.TestConnection(base::Context::Background(), "elzab");
  ASSERT_FALSE(st);
  p = apperr::ToPayload(st.error());
  EXPECT_EQ(p.Code, "register_device_error");
  EXPECT_EQ(p.Message, "cash register reported status E7");
  EXPECT_EQ(p.Params.at("detail"), "E7");
}

TEST(FiscalExecutor, PostnetTestLearnsOnlyOnline) {
  Register reg({"--protocol", "postnet"});
  TempConfig cfg;
  cfg.Set([&](config::Config& c) {
    c.CashRegister.TCP.Host = "127.0.0.1";
    c.CashRegister.TCP.Port = reg.port;
  });
  app::FiscalExecutor ex(cfg.store);
  auto st = ex.TestConnection(base::Context::Background(), "postnet");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*st, (fiscal::Status{true, false, false, false, false, false}));
}

TEST(FiscalExecutor, LinkFailures) {
  uint16_t freePort;
  {
    Register gone({"--protocol", "elzab"});
    freePort = static_cast<uint16_t>(gone.port);
  }
  TempConfig cfg;
  cfg.Set([&](config::Config& c) {
    c.CashRegister.TCP.Host = "127.0.0.1";
    c.CashRegister.TCP.Port = freePort;
  });
  app::FiscalExecutor ex(cfg.store);
  // Unreachable wins over a missing or unknown protocol.
  for (std::string protocol : {"elzab", "", "ELZAB"}) {
    auto r = ex.Execute(base::Context::Background(), protocol, kElzabReceipt);
    ASSERT_FALSE(r);
    auto p = apperr::ToPayload(r.error());
    std::string target = "127.0.0.1:" + std::to_string(freePort);
    EXPECT_EQ(p.Code, "register_connect_failed") << protocol;
    EXPECT_TRUE(p.Message.starts_with("cannot reach the cash register at " + target + ": ")) << p.Message;
    EXPECT_EQ(p.Params.at("target"), target);
  }

  cfg.Set([](config::Config& c) {
    c.CashRegister.Type = "com";
    c.CashRegister.COM.Port = "/dev/qm-no-such-port";
  });
  auto serial = ex.TestConnection(base::Context::Background(), "elzab");
  ASSERT_FALSE(serial);
  auto p = apperr::ToPayload(serial.error());
  EXPECT_EQ(p.Code, "register_connect_failed");
  EXPECT_TRUE(p.Message.starts_with("cannot open serial port /dev/qm-no-such-port: ")) << p.Message;
  EXPECT_EQ(p.Params.at("target"), "/dev/qm-no-such-port");
}
