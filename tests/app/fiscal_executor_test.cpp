/*
 * Runs FiscalExecutor against simulated registers and against links that cannot be opened, and
 * checks the journal, the status or the error that comes back. The link settings come from the
 * TempConfig store, while the protocol and the ready-made lines are passed with each call, so a
 * test can combine a good link with a bad protocol or the reverse. Pauses between lines are set on
 * the executor before its first call, mostly short to keep the tests quick. The last test listens
 * on a plain socket instead of a simulator, because it has to measure when bytes arrive.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/fiscal_executor.h"
#include "apperr/apperr.h"
#include "app/test_fixtures.h"
#include "fiscal/dispatch/dispatch.h"
#include "fiscal/elzab/elzab.h"
#include "fiscal/task.h"
#include "support/process.h"
#include "support/refusing_port.h"

using namespace qm;
using namespace std::chrono_literals;
using app::testing::Register;
using app::testing::TempConfig;
using testsupport::Process;

namespace {

std::string CodeOf(const base::Error& e) { return apperr::ToPayload(e).Code; }

// Two at 19.99 make 39.98, and delivery at 12.00 brings the total to 51.98. The comma in the
// product's name arrives as a space, while amounts are shown with a decimal comma.
const std::vector<std::string> kElzabJournal = {
    "receipt 1 opened",
    "receipt 1 sale \"Kubek ceramiczny 0 33 l\" vat=A qty=2 price=19,99 total=39,98",
    "receipt 1 delivery \"Dostawa\" vat=A qty=1 price=12,00 total=12,00",
    "receipt 1 number 1234",
    "receipt 1 note \"SPOSOB ZAPLATY:\" \"Allegro\"",
    "receipt 1 total 51,98",
    "receipt 1 closed",
};

// The same order as above, but amounts keep the decimal point, the 23% rate shows as vt0, and
// there are no line totals, order number or payment note.
const std::vector<std::string> kPostnetJournal = {
    "receipt 1 opened",
    "receipt 1 sale \"Kubek ceramiczny 0 33 l\" vat=vt0 qty=2 price=19.99",
    "receipt 1 delivery \"Dostawa\" vat=vt0 qty=1 price=12.00",
    "receipt 1 total 51.98",
    "receipt 1 closed",
};

// One item and no delivery cost, so its journal has no delivery line.
const std::vector<std::string> kElzabReceipt =
    fiscal::elzab::BuildFiscalReceipt(1234, "19.99", {{"Kubek", 1, "19.99", "23.00"}}, std::nullopt);

}  // namespace

// The data is read as a hexadecimal number whose bits 0 to 4 fill the second to sixth fields in
// order; the first field is true whatever the text. "3" sets bits 0 and 1, so the second and third
// fields. "20" also shows the base: read as decimal it would set bits 2 and 4, but as hexadecimal
// it sets only bit 5, which has no field.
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

// One simulator serves all the calls in turn, the refused ones before the good one. The journal
// read at the end still begins with receipt 1, so the refused calls opened no receipt.
TEST(FiscalExecutor, ElzabAgainstTheSimulator) {
  Register reg({"--protocol", "elzab", "--status", "3"});
  TempConfig cfg;
  cfg.UseTCPRegister(reg.port);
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
  // Protocol names are matched with their case. An unknown name gets a different code from a
  // missing one, since only the missing one is a matter of unfinished settings.
  auto caps = ex.Execute(base::Context::Background(), "ELZAB", kElzabReceipt);
  ASSERT_FALSE(caps);
  EXPECT_EQ(CodeOf(caps.error()), "invalid_payload");
  EXPECT_EQ(caps.error().Text(), "unknown cash register protocol: ELZAB");
  auto empty = ex.Execute(base::Context::Background(), "elzab", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no commands to execute");

  auto ok = ex.Execute(base::Context::Background(), "elzab", kElzabReceipt);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(reg.Receipt(30s), (std::vector<std::string>{"receipt 1 opened",
                                                        "receipt 1 sale \"Kubek\" vat=A qty=1 price=19,99 total=19,99",
                                                        "receipt 1 number 1234",
                                                        "receipt 1 note \"SPOSOB ZAPLATY:\" \"Allegro\"",
                                                        "receipt 1 total 19,99", "receipt 1 closed"}))
      << reg.proc.Output();
}

// A whole receipt reaches the register and is closed, for each protocol over TCP and over a serial line
// (a pseudo-terminal standing in for the port).
TEST(FiscalExecutor, ReceiptsCloseOverTCPAndSerial) {
  // The total is given by the order, not left to the register: 2 x 19.99 + 12.00 = 51.98. The
  // comma in the name is there to show how each protocol's lines carry it.
  fiscal::Task task;
  ASSERT_TRUE(fiscal::DecodeTask(R"({"v":1,"kind":"fiscal_receipt","order":{"id":1234,"total_to_pay":"51.98",
    "products":[{"name":"Kubek ceramiczny 0,33 l","quantity":2,"price":"19.99","tax_rate":"23.00"}],
    "delivery":{"cost":"12.00"}}})", task));
  struct Case {
    std::string protocol;
    bool serial;
    std::vector<std::string> journal;
  } cases[] = {
      {"elzab", false, kElzabJournal},
      {"elzab", true, kElzabJournal},
      {"postnet", false, kPostnetJournal},
      {"postnet", true, kPostnetJournal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + (c.serial ? " over a serial line" : " over TCP"));
    std::vector<std::string> args = {"--protocol", c.protocol};
    if (c.serial) args.push_back("--pty");
    // A fresh simulator for each case, so that every journal starts at receipt 1.
    Register reg(args);
    TempConfig cfg;
    cfg.Set([&](config::Config& x) {
      // Type decides which of the two groups of settings is used; the simulator's path serves the
      // serial case and its port the TCP one.
      if (c.serial) {
        x.CashRegister.Type = "com";
        x.CashRegister.COM.Port = reg.path;
      } else {
        x.CashRegister.Type = "tcp";
        x.CashRegister.TCP.Host = "127.0.0.1";
        x.CashRegister.TCP.Port = reg.port;
      }
    });
    app::FiscalExecutor ex(cfg.store);
    // Each protocol has its own options, so both pauses are shortened and the loop need not care
    // which one applies.
    ex.ElzabOptions.Pause = 10ms;
    ex.PostnetOptions.Pause = 10ms;
    auto lines = fiscal::dispatch::Build(c.protocol, task.Kind, task.Order);
    ASSERT_TRUE(lines) << lines.error().Text();
    auto ok = ex.Execute(base::Context::Background(), c.protocol, *lines);
    ASSERT_TRUE(ok) << ok.error().Text();
    // A successful Execute is not enough under Posnet, whose lines are not acknowledged; only the
    // register's journal shows that the receipt was closed.
    EXPECT_EQ(reg.Receipt(30s), c.journal) << reg.proc.Output();
  }
}

TEST(FiscalExecutor, RefusalsAndStatusErrorsCarryTheirCodes) {
  // One refusal meets the receipt and the other the status query, so a single simulator serves
  // both halves of the test. The doubled backslash passes a backslash and the letter t to the
  // simulator, not a tab character.
  Register reg({"--protocol", "elzab", "--refuse", "LIT=E4", "--refuse", "st\\t=E7"});
  TempConfig cfg;
  cfg.UseTCPRegister(reg.port);
  app::FiscalExecutor ex(cfg.store);
  ex.ElzabOptions.Pause = 10ms;

  auto refused = ex.Execute(base::Context::Background(), "elzab", kElzabReceipt);
  ASSERT_FALSE(refused);
  auto p = apperr::ToPayload(refused.error());
  EXPECT_EQ(p.Code, "register_device_error");
  // Only the start is compared, as the rest carries the details of the refusal.
  EXPECT_TRUE(p.Message.starts_with("cash register rejected the transaction: ")) << p.Message;
  EXPECT_EQ(p.Params.at("target"), "127.0.0.1:" + std::to_string(reg.port));

  auto st = ex.TestConnection(base::Context::Background(), "elzab");
  ASSERT_FALSE(st);
  p = apperr::ToPayload(st.error());
  EXPECT_EQ(p.Code, "register_device_error");
  // Unlike a refused receipt, a refused status query puts the register's own code in the message,
  // and it is repeated alone under "detail".
  EXPECT_EQ(p.Message, "cash register reported status E7");
  EXPECT_EQ(p.Params.at("detail"), "E7");
}

TEST(FiscalExecutor, PostnetTestLearnsOnlyOnline) {
  Register reg({"--protocol", "postnet"});
  TempConfig cfg;
  cfg.UseTCPRegister(reg.port);
  app::FiscalExecutor ex(cfg.store);
  auto st = ex.TestConnection(base::Context::Background(), "postnet");
  ASSERT_TRUE(st) << st.error().Text();
  // The check succeeds without any answer from the register, so nothing beyond the first field can
  // be known and the others stay false.
  EXPECT_EQ(*st, (fiscal::Status{true, false, false, false, false, false}));
}

TEST(FiscalExecutor, LinkFailures) {
  testsupport::RefusingPort refusing;
  ASSERT_TRUE(refusing.Ok());
  uint16_t freePort = refusing.Port();
  TempConfig cfg;
  cfg.UseTCPRegister(freePort);
  app::FiscalExecutor ex(cfg.store);
  // Unreachable wins over a missing or unknown protocol.
  for (std::string protocol : {"elzab", "", "ELZAB"}) {
    // The link is opened before the protocol is looked at. With a register listening, the empty
    // name gives register_not_connected and "ELZAB" gives invalid_payload; here all three end with
    // the same connection error.
    auto r = ex.Execute(base::Context::Background(), protocol, kElzabReceipt);
    ASSERT_FALSE(r);
    auto p = apperr::ToPayload(r.error());
    std::string target = "127.0.0.1:" + std::to_string(freePort);
    EXPECT_EQ(p.Code, "register_connect_failed") << protocol;
    EXPECT_TRUE(p.Message.starts_with("cannot reach the cash register at " + target + ": ")) << p.Message;
    EXPECT_EQ(p.Params.at("target"), target);
  }

  // The same executor goes on to the serial port, as it takes the link from the store at each
  // call. The target in the error is then the port's path instead of host and port.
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

// Posnet lines are not acknowledged: an operation that follows another (the next receipt, a register test)
// waits the link's pause after the previous one's last line, so that its opening cancel cannot overtake
// that line on its new connection and void the receipt it closes.
TEST(FiscalExecutor, PostnetOperationsKeepThePauseBetweenThem) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  // The port stays 0, so the system picks a free one at bind, and getsockname below writes it back
  // into sa.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening starts before the executor is used, so its connection is queued even if the thread
  // has not reached accept yet.
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  // A register that takes each connection whole and notes when its first and last bytes arrived.
  struct Arrival {
    std::chrono::steady_clock::time_point first, last;
    std::string bytes;
  };
  std::vector<Arrival> seen;
  std::thread device([&] {
    // Exactly two connections are expected, one from Execute and one from TestConnection, since
    // each operation opens its own.
    for (int i = 0; i < 2; ++i) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Arrival a;
      char buf[512];
      // The loop ends when the executor closes its side, so one connection is read to its end
      // before the next is accepted.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        a.last = std::chrono::steady_clock::now();
        // This has to come before the append, because an empty buffer is what marks the first
        // read.
        if (a.bytes.empty()) a.first = a.last;
        a.bytes.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      seen.push_back(std::move(a));
    }
  });

  TempConfig cfg;
  cfg.UseTCPRegister(ntohs(sa.sin_port));
  app::FiscalExecutor ex(cfg.store);
  // Long enough to stand out from the time a connection over loopback takes by itself.
  ex.PostnetOptions.Pause = 300ms;
  auto receipt = ex.Execute(base::Context::Background(), "postnet", {"trinit\tbm1\t", "trend\tto100\t"});
  ASSERT_TRUE(receipt) << receipt.error().Text();
  auto test = ex.TestConnection(base::Context::Background(), "postnet");
  ASSERT_TRUE(test) << test.error().Text();
  // seen has no lock; it may be read only after the thread has ended.
  device.join();
  ::close(lfd);

  ASSERT_EQ(seen.size(), 2u);
  // Searched for rather than compared whole, since the connection carries other lines as well.
  EXPECT_NE(seen[0].bytes.find("trend\tto100\t"), std::string::npos);
  EXPECT_NE(seen[1].bytes.find("prncancel\t"), std::string::npos);
  // The pause starts when the last line is written, a moment before it arrives.
  EXPECT_GE(seen[1].first - seen[0].last, 250ms);
}
