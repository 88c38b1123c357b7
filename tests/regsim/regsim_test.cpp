/*
 * Checks the register simulator from both sides: what a client gets back over the wire, and what
 * the simulator prints as its journal. An exchange starts the child with SimProcess, waits in
 * Start for the announced port or pty, opens a stream to it, sends lines through a link or as a
 * raw frame, and compares the outcome with fixed texts. Start has to succeed first, because it
 * fills in the port or path used to connect. An open receipt outlives its connection, so a fresh
 * process is what gives a case a known state.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "regsim/sim_process.h"
#include "wire/ezlab/ezlab.h"
#include "wire/postnet/postnet.h"
#include "wire/wire.h"

using namespace qm;
using namespace std::chrono_literals;
using testsupport::SimProcess;

namespace {

// The literals are split after \x1e where a hex digit follows: a hex escape takes every digit it
// can, so "\x1eBA" would be read as one escape. The amounts must agree: 2 x 19,99 = 39,98, and
// with 12,00 for delivery the total is 51,98.
const std::vector<std::string> kElzabReceipt = {
    "@@IGNORABLE@@LCL\x1dRB",
    "LOR",
    "LIT\x1dGAKubek ceramiczny 0 33 l\x1e" "BA\x1e" "C2\x1e" "D19,99\x1e" "E39,98",
    "LIT\x1dGADostawa\x1e" "BA\x1e" "C1\x1e" "D12,00\x1e" "E12,00",
    "LAL\x1dQAANUMER\x1e" "BAA1234",
    "LAL\x1dQAASPOSOB ZAPLATY:\x1e" "BAAllegro",
    "LCL\x1dRA51,98",
};

// The leading cancel finds no open receipt and leaves no line here, while the closing LCL gives
// two, the total and "closed".
const std::vector<std::string> kElzabJournal = {
    "receipt 1 opened",
    "receipt 1 sale \"Kubek ceramiczny 0 33 l\" vat=A qty=2 price=19,99 total=39,98",
    "receipt 1 delivery \"Dostawa\" vat=A qty=1 price=12,00 total=12,00",
    "receipt 1 number 1234",
    "receipt 1 note \"SPOSOB ZAPLATY:\" \"Allegro\"",
    "receipt 1 total 51,98",
    "receipt 1 closed",
};

// Prices are whole hundredths: 2 x 1999 + 1200 = 5198. The delivery line has no il field, and the
// journal below expects qty=1 for it.
const std::vector<std::string> kPostnetReceipt = {
    "prncancel\t",
    "trinit\tbm1\t",
    "trline\tnaKubek ceramiczny 0 33 l\tpr1999\tvt0\til2\t",
    "trline\tnaDostawa\tpr1200\tvt0\t",
    "trend\tto5198\t",
};

const std::vector<std::string> kPostnetJournal = {
    "receipt 1 opened",
    "receipt 1 sale \"Kubek ceramiczny 0 33 l\" vat=vt0 qty=2 price=19.99",
    "receipt 1 delivery \"Dostawa\" vat=vt0 qty=1 price=12.00",
    "receipt 1 total 51.98",
    "receipt 1 closed",
};

enum class Transport { TCP, Pty };

std::string name(Transport t) { return t == Transport::TCP ? "tcp" : "pty"; }

std::vector<std::string> transportArgs(Transport t) {
  // Port 0 lets the system pick a free port, so simulators running at the same time do not
  // collide; the real number comes from the "listening" line.
  return t == Transport::TCP ? std::vector<std::string>{"--tcp", "0"} : std::vector<std::string>{"--pty"};
}

// Opens the transport the simulator announced, as the agent would from its settings.
base::Result<std::shared_ptr<wire::Stream>> connect(Transport t, const SimProcess& sim) {
  // Before a successful Start, Port() is 0 and Path() is empty, so neither branch has anything to
  // open.
  if (t == Transport::TCP) return wire::DialTCP(base::Context::Background(), "127.0.0.1", sim.Port(), 5s);
  return wire::OpenSerial(sim.Path(), 9600, 8, "none", 1);
}

std::vector<std::string> readFile(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

// Call it only inside a running test, as current_test_info() is null elsewhere. The test name and
// pid keep parallel processes apart; within one test, only `what` does.
std::string tempPath(const std::string& what) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("{}/qm-regsim-{}-{}-{}", ::testing::TempDir(), info->name(), ::getpid(), what);
}

// Fast pacing; the wait for a reply is long, for a loaded machine under a sanitizer, unless the case ends by
// a reply that never comes.
wire::ezlab::Options fastElzab(bool givesUp = false) {
  wire::ezlab::Options o;
  o.Pause = 10ms;
  o.ReplyTimeout = givesUp ? 2s : 30s;
  return o;
}

}  // namespace

TEST(Regsim, HelpDocumentsTheOptions) {
  SimProcess sim({"--help"});
  std::string text;
  while (auto line = sim.NextLine(10s)) text += *line + "\n";
  // The child is not reaped before Stop, so the exit code of a program that ended by itself can
  // still be collected here.
  int st = sim.Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (const char* opt : {"--protocol", "--tcp", "--pty", "--journal", "--status", "--refuse", "--silent", "--bad-crc",
                          "--split", "--delay", "--close-after", "listening tcp", "listening pty"}) {
    EXPECT_NE(text.find(opt), std::string::npos) << opt;
  }
}

TEST(Regsim, RefusesUnknownOptions) {
  // The first list spells out its type so that the braced lists after it are taken as the same
  // type. 70000 is above the highest port, 65535.
  for (auto args : {std::vector<std::string>{"--bogus"}, {"--protocol", "fancy"}, {"--tcp", "70000"},
                    {"--split", "0"}, {"--refuse", "\\q"}}) {
    SimProcess sim(args);
    // Start is not used, since no "listening" line is expected: standard output must end without
    // any line.
    EXPECT_FALSE(sim.NextLine(10s)) << args[0];
    int st = sim.Stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << args[0];
  }
}

// The receipt's lines sent by the links appear in the journal, over TCP and over a pseudo-terminal standing
// in for the serial cable.
TEST(Regsim, ReceiptsSentByTheLinksAppearInTheJournal) {
  for (Transport t : {Transport::TCP, Transport::Pty}) {
    for (std::string protocol : {"elzab", "postnet"}) {
      SCOPED_TRACE(name(t) + " " + protocol);
      std::string journal = tempPath(name(t) + protocol);
      // A file left by an earlier process with the same pid must not add lines to the comparison
      // below.
      std::remove(journal.c_str());
      auto args = transportArgs(t);
      args.insert(args.end(), {"--protocol", protocol, "--journal", journal});
      SimProcess sim(args);
      ASSERT_TRUE(sim.Start());
      auto stream = connect(t, sim);
      ASSERT_TRUE(stream) << stream.error().Text();

      const auto& want = protocol == "elzab" ? kElzabJournal : kPostnetJournal;
      if (protocol == "elzab") {
        auto link = wire::ezlab::Conn::NewConn(*stream);
        auto r = link->SendAll(base::Context::Background(), kElzabReceipt);
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_TRUE(link->Close());
      } else {
        auto link = wire::postnet::Conn::NewConn(*stream, std::nullopt, {.Pause = 20ms});
        auto r = link->SendAll(base::Context::Background(), kPostnetReceipt);
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_TRUE(link->Close());
      }
      // LinesUntil stops at "receipt 1 closed", which also serves as the wait for the file:
      // readFile does not wait, so the journal must be complete by the time that line is printed.
      EXPECT_EQ(sim.LinesUntil(want.back(), 10s), want);
      EXPECT_EQ(readFile(journal), want);
      int st = sim.Stop();
      // WIFEXITED is false for a process killed by the signal, so the simulator has to catch
      // SIGTERM and exit by itself.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "ends cleanly on SIGTERM";
      std::remove(journal.c_str());
    }
  }
}

TEST(Regsim, ElzabBehavioursSeenThroughTheLink) {
  // An empty `want` in the first case means the link carries on after a refused line marked
  // @@IGNORABLE@@. Such a line still counts in the command numbers, so LOR after it is command 2.
  // The backslash in "LCL\\x1dRB" reaches the simulator as text, to be decoded there. The bad
  // checksum is the right one XORed with 0x5A5A: 1234 would become 486E. A hang-up is expected to
  // read as the same timeout as silence.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::string want;  // error text, or empty for success
  } cases[] = {
      {"ignorable cancel refused", {"--refuse", "LCL\\x1dRB"}, {kElzabReceipt[0], "LOR"}, ""},
      {"refusal", {"--refuse", "LOR=E7"}, {"LOR"}, "ezlab: command 1 (\"LOR\") rejected with status \"E7\""},
      {"no answer", {"--silent", "LOR"}, {kElzabReceipt[0], "LOR"},
       "ezlab: command 2 (\"LOR\"): timeout waiting for response"},
      {"bad checksum", {"--bad-crc", "LOR"}, {"LOR"},
       "ezlab: command 1 (\"LOR\"): bad CRC in response (got " +
           fmt::format("{:04X}", std::stoi(wire::ezlab::CRC16("1\x1dSA\x1c"), nullptr, 16) ^ 0x5A5A) + ")"},
      {"reply in pieces", {"--split", "3"}, {"LOR", "LDO"}, ""},
      {"slow but in time", {"--delay", "100"}, {"LOR"}, ""},
      {"receipt already open", {}, {"LOR", "LOR"}, "ezlab: command 2 (\"LOR\") rejected with status \"E2\""},
      {"device hangs up in the middle", {"--close-after", "2"}, {"LOR", "LDO", "LCL\x1dRB"},
       "ezlab: command 2 (\"LDO\"): timeout waiting for response"},
  };
  for (Transport t : {Transport::TCP, Transport::Pty}) {
    for (const auto& c : cases) {
      if (t == Transport::Pty && c.name == "device hangs up in the middle") continue;  // a cable does not hang up
      SCOPED_TRACE(name(t) + ": " + c.name);
      auto args = transportArgs(t);
      args.insert(args.end(), c.args.begin(), c.args.end());
      // A new simulator for each case keeps an open receipt, or a count towards --close-after,
      // from reaching the next one.
      SimProcess sim(args);
      ASSERT_TRUE(sim.Start());
      auto stream = connect(t, sim);
      ASSERT_TRUE(stream) << stream.error().Text();
      // Derived from the expected text, so only cases that must time out use the 2 s limit; the
      // others get 30 s and a slow reply does not fail them.
      bool givesUp = c.want.find("timeout waiting") != std::string::npos;
      auto link = wire::ezlab::Conn::NewConn(*stream, std::nullopt, fastElzab(givesUp));
      auto r = link->SendAll(base::Context::Background(), c.lines);
      if (c.want.empty()) {
        EXPECT_TRUE(r) << r.error().Text();
      } else {
        // Must stop the test here, because error() is read next and needs a failed result.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), c.want);
      }
    }
  }
}

TEST(Regsim, ElzabStatusQueryReportsTheBitsAndAnOpenReceipt) {
  SimProcess sim({"--pty", "--status", "1C"});
  ASSERT_TRUE(sim.Start());
  // Each call opens its own connection and drops it on return, so the state it reports is the
  // simulator's and not the link's. EXPECT is used because ASSERT returns without a value, which a
  // lambda returning a string cannot do. A failed query comes back as "error: ..." and so fails
  // the comparison.
  auto query = [&] {
    auto stream = connect(Transport::Pty, sim);
    EXPECT_TRUE(stream) << stream.error().Text();
    auto link = wire::ezlab::Conn::NewConn(*stream, std::nullopt, fastElzab());
    auto r = link->Query(base::Context::Background(), "st\t");
    return r ? r->Data : "error: " + r.error().Text();
  };
  EXPECT_EQ(query(), "1C");
  {
    // A receipt left open by one connection is still open for the next; the next receipt's cancel line
    // closes it.
    auto stream = connect(Transport::Pty, sim);
    ASSERT_TRUE(stream);
    auto link = wire::ezlab::Conn::NewConn(*stream, std::nullopt, fastElzab());
    ASSERT_TRUE(link->SendAll(base::Context::Background(), {"LOR"}));
  }
  // An open receipt adds bit 02 to the configured status: 1C | 02 = 1E.
  EXPECT_EQ(query(), "1E");
  {
    auto stream = connect(Transport::Pty, sim);
    ASSERT_TRUE(stream);
    auto link = wire::ezlab::Conn::NewConn(*stream, std::nullopt, fastElzab());
    ASSERT_TRUE(link->SendAll(base::Context::Background(), {kElzabReceipt[0]}));
  }
  EXPECT_EQ(query(), "1C");
  // Exactly these two lines also shows that the status queries leave nothing in the journal.
  EXPECT_EQ(sim.LinesUntil("receipt 1 cancelled", 10s),
            (std::vector<std::string>{"receipt 1 opened", "receipt 1 cancelled"}));
}

TEST(Regsim, ChecksEveryChecksum) {
  struct Case {
    std::string protocol;
    // The second frame ends its checksum in "x", which is not a hex digit, so unreadable checksums
    // are covered as well as wrong ones.
    std::string frame;  // with a wrong checksum
    std::string reply;
  } cases[] = {
      {"elzab", "\x02" "1\x1cLOR0000\x03", wire::ezlab::EncodeReply("1", "CRC", "")},
      {"elzab", "\x02" "1\x1cLOR" + wire::ezlab::CRC16("1\x1cLOR").substr(0, 3) + "x\x03",
       wire::ezlab::EncodeReply("1", "CRC", "")},
      {"postnet", "\x02trinit\tbm1\t#0000\x03", wire::postnet::Encode("ERR\tcmtrinit\t?ecrc\t")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + wire::ezlab::toHex(c.frame));
    // No transport is given, so this also relies on the simulator listening on TCP by default.
    SimProcess sim({"--protocol", c.protocol});
    ASSERT_TRUE(sim.Start());
    auto stream = wire::DialTCP(base::Context::Background(), "127.0.0.1", sim.Port(), 5s);
    ASSERT_TRUE(stream);
    // Written straight to the stream, since the frame must go out with its checksum unrepaired.
    ASSERT_TRUE((*stream)->Write(c.frame));
    std::string got;
    std::array<char, 256> buf;
    // A read may return only part of the reply, so pieces are gathered until the expected length
    // is reached.
    while (got.size() < c.reply.size()) {
      auto n = (*stream)->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, c.reply);
    // Nothing was printed: the next journal line is that of a good frame.
    std::string good = c.protocol == "elzab" ? wire::ezlab::Encode(2, "LOR") : wire::postnet::Encode("trinit\tbm1\t");
    // Sent on the same connection, so a rejected frame must neither close it nor upset the framing
    // of the next one.
    ASSERT_TRUE((*stream)->Write(good));
    EXPECT_EQ(sim.NextLine(10s), "receipt 1 opened");
  }
}
