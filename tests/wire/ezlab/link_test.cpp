/*
 * Runs the link to the cash register against a fake device whose script decides, frame by frame,
 * what to answer, in which pieces, and when to hang up. SendAll sends a list of lines one at a
 * time: it waits for the reply to each, pauses, then sends the next, and stops at the first
 * failure unless the line carries the ignorable prefix. Query sends a single line and hands back
 * the reply. The tests check results, captured log records and the frames the device saw, and they
 * interrupt pauses and waits through Close or a context.
 */
#include <gtest/gtest.h>

#include <future>

#include "wire/ezlab/ezlab.h"
#include "wire/fake_device.h"
#include "wire/testlog.h"

using namespace qm;
using namespace qm::wire::ezlab;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::FakeDevice;

namespace {

// A whole receipt of seven lines. Only the first carries the ignorable prefix, so a refusal of any
// other line must stop the list. Several tests rely on these positions, such as "LOR" being
// command 2.
const std::vector<std::string> kReceipt = {
    "@@IGNORABLE@@LCL\x1dRB",
    "LOR",
    "LIT\x1dGAKubek ceramiczny 0 33 l\x1e" "BA\x1e" "C2\x1e" "D19,99\x1e" "E39,98",
    "LIT\x1dGADostawa\x1e" "BA\x1e" "C1\x1e" "D12,00\x1e" "E12,00",
    "LAL\x1dQAANUMER\x1e" "BAA1234",
    "LAL\x1dQAASPOSOB ZAPLATY:\x1e" "BAAllegro",
    "LCL\x1dRA51,98",
};

// Gives "?" for a frame that does not decode, so a script can call it on any input without
// touching a failed result.
std::string idOf(const std::string& frame) {
  auto d = Decode(frame);
  return d ? d->CommandID : "?";
}

// The register's reply to frame with this status and data.
std::string answer(const std::string& frame, std::string_view status = "SA", std::string_view data = "") {
  return EncodeReply(idOf(frame), status, data);
}

FakeDevice::Action acceptAll(const std::string& frame, int) {
  // An empty action means silence. Without this check the probe from expectNothingMoreSent would
  // get a reply with the id "?".
  if (!Decode(frame)) return {};  // a probe, not a command
  return {{answer(frame)}};
}

// Fast pacing for tests whose subject is not the pacing itself. Replies may be slow on a loaded machine
// under a sanitizer, so the wait for them is long.
Options fast() {
  Options o;
  o.Pause = 10ms;
  o.ReplyTimeout = 30s;
  return o;
}

// For cases that end by a reply that never comes: a short wait, yet long enough for the replies that do come.
Options fastGivingUp() {
  Options o = fast();
  o.ReplyTimeout = 2s;
  return o;
}

// Checks that nothing more reaches the device: a probe written after the link is done must be the next
// frame the device sees.
void expectNothingMoreSent(FakeDevice& dev, wire::Stream& link, size_t sent) {
  // The probe goes straight to the stream, past the link's own framing. If the link had sent one
  // more frame earlier, that frame would stand at index sent and the comparison below would fail.
  // This needs no waiting for something that should not happen.
  ASSERT_TRUE(link.Write("\x02probe\x03"));
  ASSERT_TRUE(dev.WaitFrames(sent + 1, 10s));
  EXPECT_EQ(dev.Frames()[sent], "\x02probe\x03");
}

}  // namespace

// Other tests build on these defaults: the refusal test uses the real pause, and the seven-second
// test uses both times.
TEST(ElzabLink, DefaultsArePauseOf300msAndReplyTimeOutOf7s) {
  Options o;
  EXPECT_EQ(o.Pause, 300ms);
  EXPECT_EQ(o.ReplyTimeout, 7s);
  EXPECT_EQ(o.MaxBuffer, 64u * 1024u);
}

TEST(ElzabLink, SendsAReceiptNumberedFromOne) {
  FakeDevice dev(acceptAll);
  testsupport::LogCapture logs;
  std::vector<int> pauses;
  Options o = fast();
  // The hook receives the 1-based position of the line that follows the pause, so seven lines give
  // 2 to 7.
  o.OnPause = [&](int i) { pauses.push_back(i); };
  auto link = Conn::NewConn(dev.Link(), logs.Logger(), o);

  auto r = link->SendAll(base::Context::Background(), kReceipt);
  ASSERT_TRUE(r) << r.error().Text();

  auto frames = dev.Frames();
  ASSERT_EQ(frames.size(), kReceipt.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    auto cmd = Decode(frames[i]);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->CommandID, std::to_string(i + 1));
    EXPECT_TRUE(cmd->CRCValid);
    std::string want = kReceipt[i];
    // The prefix is an instruction to the link and must not reach the register.
    if (i == 0) want = want.substr(IgnorablePrefix.size());
    EXPECT_EQ(cmd->Data, want);
  }
  EXPECT_EQ(pauses, (std::vector<int>{2, 3, 4, 5, 6, 7})) << "a pause before every line but the first";
  auto ok = logs.With("command ok");
  ASSERT_EQ(ok.size(), kReceipt.size());
  EXPECT_EQ(ok[6].attrs["index"], "7");
  EXPECT_EQ(ok[6].attrs["of"], "7");
  EXPECT_EQ(ok[6].attrs["command"], "LCL\x1dRA51,98");
  EXPECT_EQ(ok[6].attrs["component"], "ezlab");
  auto sent = logs.With("sending command");
  ASSERT_EQ(sent.size(), kReceipt.size());
  EXPECT_EQ(sent[1].attrs["id"], "2");
  EXPECT_EQ(sent[1].attrs["command"], "LOR");
  EXPECT_EQ(sent[1].attrs["bytes"], std::to_string(Encode(2, "LOR").size()));
  EXPECT_EQ(sent[1].attrs["hex"], toHex(Encode(2, "LOR")));
  auto replies = logs.With("device reply");
  ASSERT_EQ(replies.size(), kReceipt.size());
  EXPECT_EQ(replies[0].attrs["status"], "SA");
  EXPECT_EQ(replies[0].attrs["crc_ok"], "true");
}

// The hook before the last line is where a receipt's outcome stops being certain: the caller records it
// there, so the hook must come after every other line was accepted and before the last goes out, and must
// be able to stop it.
TEST(ElzabLink, TheHookBeforeTheLastLineComesAtTheLastMoment) {
  const std::vector<std::string> three = {kReceipt[1], kReceipt[2], kReceipt[6]};
  struct Case {
    std::string name;
    bool hookFails;
    bool hangupAfterSecond;
    size_t wantFrames;        // what reached the device
    std::string wantError;    // empty: success
    int wantHookCalls;
  };
  const Case cases[] = {
      {"all accepted", false, false, 3, "", 1},
      {"the hook refuses", true, false, 2, "journal is full", 1},
      {"the register hung up before the last line", false, true, 2, "connection closed by the device", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev([&](const std::string& f, int n) -> FakeDevice::Action {
      if (!Decode(f)) return {};
      // The second member asks the device to hang up after sending its reply. The second line is
      // therefore still accepted, and the break falls between it and the last line.
      return {{answer(f)}, c.hangupAfterSecond && n == 2};
    });
    testsupport::LogCapture logs;
    Options o = fast();
    o.Pause = 300ms;  // time for the reader to see a hang-up before the last line is due
    int hookCalls = 0;
    size_t framesAtHook = 0;
    o.BeforeLast = [&]() -> base::Result<void> {
      ++hookCalls;
      // Taken inside the hook: 2 means both earlier lines had arrived and the last had not yet
      // gone out.
      framesAtHook = dev.Frames().size();
      if (c.hookFails) return base::Fail("journal is full");
      return {};
    };
    auto link = Conn::NewConn(dev.Link(), logs.Logger(), o);
    auto r = link->SendAll(base::Context::Background(), three);
    EXPECT_EQ(hookCalls, c.wantHookCalls);
    // In the hang-up case the hook does not run and framesAtHook keeps its initial 0.
    if (c.wantHookCalls > 0) {
      EXPECT_EQ(framesAtHook, 2u);
    }
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.wantError), std::string::npos) << r.error().Text();
    }
    // The probe needs a working stream, so after a hang-up the frames seen so far are counted
    // instead.
    if (!c.hangupAfterSecond) {
      expectNothingMoreSent(dev, *dev.Link(), c.wantFrames);
    } else {
      EXPECT_EQ(dev.Frames().size(), c.wantFrames);
    }
  }
  // A single line has no point of no return of its own: nothing to call.
  FakeDevice dev(acceptAll);
  Options o = fast();
  // The hook would fail the whole send, so the success below proves that it was not called.
  o.BeforeLast = []() -> base::Result<void> { return base::Fail("must not be called"); };
  auto link = Conn::NewConn(dev.Link(), std::nullopt, o);
  EXPECT_TRUE(link->SendAll(base::Context::Background(), {"LDO"}));
}

TEST(ElzabLink, IgnorableRefusalGoesOnAfterAFullPause) {
  FakeDevice dev([](const std::string& f, int n) -> FakeDevice::Action {
    // Frames are counted from 1: the first is refused with E1 and the rest are accepted.
    return {{answer(f, n == 1 ? "E1" : "SA")}};
  });
  testsupport::LogCapture logs;
  std::vector<std::pair<int, size_t>> pauses;  // position, frames the device had seen by then
  Options o;                                   // the real 300 ms pause
  o.ReplyTimeout = 2s;
  o.OnPause = [&](int i) { pauses.emplace_back(i, dev.Frames().size()); };
  auto link = Conn::NewConn(dev.Link(), logs.Logger(), o);

  auto r = link->SendAll(base::Context::Background(), {kReceipt[0], kReceipt[1]});
  ASSERT_TRUE(r) << r.error().Text();
  auto ignored = logs.With("device rejected command, ignored per prefix");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].attrs["index"], "1");
  EXPECT_EQ(ignored[0].attrs["command"], "LCL\x1dRB");
  EXPECT_EQ(ignored[0].attrs["status"], "E1");
  // "LOR" went out only after the whole pause that followed the refusal.
  EXPECT_EQ(pauses, (std::vector<std::pair<int, size_t>>{{2, 1}}));
  EXPECT_EQ(dev.Frames().size(), 2u);
}

TEST(ElzabLink, IgnorableLineThatFailsIsLoggedAndSkipped) {
  struct Case {
    std::string name;
    FakeDevice::Script script;
    std::string error;
  } cases[] = {
      {"no answer",
       [](const std::string& f, int n) -> FakeDevice::Action {
         // Silence for the first line makes it time out, and the link must still go on to the
         // second.
         if (n == 1) return {};
         return {{answer(f)}};
       },
       "timeout waiting for response"},
      {"bad checksum",
       [](const std::string& f, int n) -> FakeDevice::Action {
         std::string reply = answer(f);
         // A reply ends with four checksum digits and ETX, so the digits start five bytes before
         // the end. For id 1 with "SA" the reply has 11 bytes, and bytes 6 to 9 change from 20BA
         // to 0000.
         if (n == 1) reply.replace(reply.size() - 5, 4, "0000");
         return {{reply}};
       },
       "bad CRC in response (got 0000)"},
  };
  for (auto& c : cases) {
    FakeDevice dev(c.script);
    testsupport::LogCapture logs;
    auto link = Conn::NewConn(dev.Link(), logs.Logger(), fastGivingUp());
    auto r = link->SendAll(base::Context::Background(), {kReceipt[0], "LOR"});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    auto failed = logs.With("command failed, ignored per prefix");
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].attrs["index"], "1");
    EXPECT_EQ(failed[0].attrs["command"], "LCL\x1dRB");
    EXPECT_EQ(failed[0].attrs["error"], c.error) << c.name;
    // Only accepted lines are logged as "command ok", so the single record belongs to "LOR".
    EXPECT_EQ(logs.With("command ok").size(), 1u) << c.name << ": the next line was sent and accepted";
  }
}

TEST(ElzabLink, PrefixAloneSendsAnEmptyLineIgnorably) {
  FakeDevice dev([](const std::string& f, int) -> FakeDevice::Action {
    // The empty line is refused, so the send can succeed only if the bare prefix still marks its
    // line as ignorable.
    return {{answer(f, Decode(f)->Data.empty() ? "E9" : "SA")}};
  });
  auto link = Conn::NewConn(dev.Link(), std::nullopt, fast());
  auto r = link->SendAll(base::Context::Background(), {"@@IGNORABLE@@", "LOR"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(dev.Frames().size(), 2u);
  EXPECT_EQ(dev.Frames()[0], Encode(1, ""));
}

TEST(ElzabLink, FailuresStopTheList) {
  auto refuseThird = [](const std::string& f, int n) -> FakeDevice::Action { return {{answer(f, n == 3 ? "E3" : "SA")}}; };
  auto silentSecond = [](const std::string& f, int n) -> FakeDevice::Action {
    if (n == 2) return {};
    return {{answer(f)}};
  };
  auto lowerCaseChecksum = [](const std::string& f, int) -> FakeDevice::Action {
    std::string reply = answer(f);  // id 1: checksum 20BA
    // Lowers the four checksum digits and leaves the ETX after them alone. The value stays right,
    // but the link must reject the spelling.
    for (size_t i = reply.size() - 5; i < reply.size() - 1; ++i) reply[i] = static_cast<char>(std::tolower(reply[i]));
    return {{reply}};
  };
  auto undecodable = [](const std::string& f, int n) -> FakeDevice::Action {
    // The checksum here is correct, so the missing FS is the one reason for the failure. The reply
    // is dropped with a log record and the command goes on waiting until it times out.
    if (n == 2) return {{"\x02" "2\x1dSA" + CRC16("2\x1dSA") + "\x03"}};  // no FS
    return {{answer(f)}};
  };
  auto hangUpOnSecond = [](const std::string& f, int n) -> FakeDevice::Action {
    // Hangs up without answering. The caller sees the same timeout error as for a silent device;
    // the closed stream shows up in the log.
    if (n == 2) return {{}, true};
    return {{answer(f)}};
  };
  struct Case {
    std::string name;
    FakeDevice::Script script;
    std::vector<std::string> lines;
    // The exact error text. It names the line by its position and quotes it with control
    // characters escaped, GS appearing as \x1d.
    std::string want;
    // Frames the device saw, counting the one that failed. A larger number would mean the list
    // went on after the failure.
    size_t sent;
    std::string logged;  // a message that must have been logged, if any
  } cases[] = {
      {"refused", refuseThird, kReceipt,
       "ezlab: command 3 (\"LIT\\x1dGAKubek ceramiczny 0 33 l\\x1eBA\\x1eC2\\x1eD19,99\\x1eE39,98\") rejected with "
       "status \"E3\"",
       3, ""},
      {"no answer", silentSecond, kReceipt, "ezlab: command 2 (\"LOR\"): timeout waiting for response", 2, ""},
      {"lower-case checksum", lowerCaseChecksum, {"LOR", "LDO"},
       "ezlab: command 1 (\"LOR\"): bad CRC in response (got 20ba)", 1, ""},
      {"undecodable reply", undecodable, kReceipt, "ezlab: command 2 (\"LOR\"): timeout waiting for response", 2,
       "failed to decode frame"},
      {"device closes in the middle", hangUpOnSecond, kReceipt,
       "ezlab: command 2 (\"LOR\"): timeout waiting for response", 2, "device stream closed"},
  };
  for (auto& c : cases) {
    FakeDevice dev(c.script);
    testsupport::LogCapture logs;
    // Cases that end in a timeout get the short wait of 2 s, or each would take the 30 s of
    // fast(). The others keep the long wait, so a slow machine cannot turn their error into a
    // timeout.
    bool timesOut = c.want.find("timeout waiting") != std::string::npos;
    auto link = Conn::NewConn(dev.Link(), logs.Logger(), timesOut ? fastGivingUp() : fast());
    auto r = link->SendAll(base::Context::Background(), c.lines);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(dev.Frames().size(), c.sent) << c.name;
    if (!c.logged.empty()) {
      EXPECT_FALSE(logs.With(c.logged).empty()) << c.name << ": " << c.logged;
    }
    if (c.name == "undecodable reply") {
      auto f = logs.With("failed to decode frame");
      EXPECT_EQ(f[0].attrs["error"], "ezlab: no FS separator");
      EXPECT_EQ(f[0].level, logging::Level::Error);
    }
  }
}

TEST(ElzabLink, SecondLineTimesOutAfterSevenSeconds) {
  FakeDevice dev([](const std::string& f, int n) -> FakeDevice::Action {
    if (n == 2) return {};
    return {{answer(f)}};
  });
  // No options are passed, so the real defaults apply and the test takes over seven seconds.
  auto link = Conn::NewConn(dev.Link());
  auto start = base::Clock::now();
  auto r = link->SendAll(base::Context::Background(), kReceipt);
  auto took = base::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ezlab: command 2 (\"LOR\"): timeout waiting for response");
  EXPECT_GE(took, 7s + 300ms);
}

TEST(ElzabLink, AwkwardButValidRepliesAreAccepted) {
  struct Case {
    std::string name;
    FakeDevice::Script script;
    // The delay between the pieces of one reply, so that they reach the link in separate reads.
    std::chrono::milliseconds gap;
    size_t replies;  // "device reply" records expected for two lines
  } cases[] = {
      {"reply in three pieces",
       [](const std::string& f, int) -> FakeDevice::Action {
         std::string r = answer(f);
         size_t fs = r.find(FS);
         // Cuts the reply before and after its first FS, so no piece is a whole frame and the link
         // must join them.
         return {{r.substr(0, fs), r.substr(fs, 1), r.substr(fs + 1)}};
       },
       30ms, 2},
      {"noise before the reply",
       [](const std::string& f, int) -> FakeDevice::Action { return {{"\x00\x7f garbage \x03\x1c"s + answer(f)}}; }, 0ms,
       2},
      {"two replies in one read",
       [](const std::string& f, int n) -> FakeDevice::Action {
         // The second reply of the first read must not answer the next command.
         if (n == 1) return {{answer(f) + answer(f, "E5")}};
         return {{answer(f)}};
       },
       0ms, 3},
  };
  for (auto& c : cases) {
    FakeDevice dev(c.script, c.gap);
    testsupport::LogCapture logs;
    Options o = fast();
    o.ReplyTimeout = 5s;
    auto link = Conn::NewConn(dev.Link(), logs.Logger(), o);
    auto r = link->SendAll(base::Context::Background(), {"LOR", "LDO"});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // In the third case the count is 3: two replies to the first command and one to the second.
    // The surplus reply, a refusal with E5, is logged, but it must not be taken as the answer to
    // "LDO", or SendAll would fail.
    EXPECT_EQ(logs.With("device reply").size(), c.replies) << c.name;
    EXPECT_TRUE(logs.With("failed to decode frame").empty()) << c.name;
  }
}

TEST(ElzabLink, UnfinishedFrameDoesNotGrowTheBufferWithoutLimit) {
  // A frame start followed by 1 MiB without an end: the unfinished frame is dropped once it passes the
  // limit, and the bytes after it, having no frame start, are never kept.
  FakeDevice endless([](const std::string&, int) -> FakeDevice::Action {
    return {{"\x02" + std::string(1 << 20, 'A')}};
  });
  testsupport::LogCapture logs;
  auto link = Conn::NewConn(endless.Link(), logs.Logger(), fastGivingUp());
  auto r = link->Query(base::Context::Background(), "LOR");
  ASSERT_FALSE(r);
  // Query reports the bare cause, without the command number and quoted line that SendAll adds.
  EXPECT_EQ(r.error().Text(), "timeout waiting for response");
  ASSERT_TRUE(logs.WaitFor("receive buffer overflow, unfinished frame dropped", 10s));
  for (const auto& rec : logs.With("receive buffer overflow, unfinished frame dropped")) {
    // The buffer may pass the 65536-byte limit by up to 4096 bytes before it is dropped, which
    // allows 69632 at most.
    EXPECT_LE(std::stoul(rec.attrs.at("bytes")), 64u * 1024u + 4096u);
  }

  // After the overflow the link finds the next whole reply.
  FakeDevice recovers([](const std::string& f, int) -> FakeDevice::Action {
    // 100 KiB of filler passes the 64 KiB limit, so the unfinished frame is dropped. The filler
    // left over has no STX and counts as noise, and the reply behind it starts with an STX of its
    // own.
    return {{"\x02" + std::string(100 * 1024, 'A') + answer(f)}};
  });
  testsupport::LogCapture logs2;
  Options o = fast();
  o.ReplyTimeout = 5s;
  auto link2 = Conn::NewConn(recovers.Link(), logs2.Logger(), o);
  auto ok = link2->Query(base::Context::Background(), "LOR");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_FALSE(logs2.With("receive buffer overflow, unfinished frame dropped").empty());
}

TEST(ElzabLink, QueryReturnsTheReplyOfCommandOne) {
  FakeDevice dev([](const std::string& f, int) -> FakeDevice::Action { return {{answer(f, "SA", "1F")}}; });
  auto link = Conn::NewConn(dev.Link(), std::nullopt, fast());
  ASSERT_TRUE(link->SendAll(base::Context::Background(), {"LOR", "LDO"}));
  auto r = link->Query(base::Context::Background(), "st\t");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->CommandID, "1");
  EXPECT_EQ(r->Status, "SA");
  EXPECT_EQ(r->Data, "1F");
  EXPECT_TRUE(r->IsSuccess());
  ASSERT_EQ(dev.Frames().size(), 3u);
  // Query numbers its command 1 even after SendAll has used 1 and 2 on the same link: numbering
  // belongs to the call, not to the connection.
  EXPECT_EQ(dev.Frames()[2], Encode(1, "st\t"));
}

// Unlike SendAll, which turns a refusal into an error, Query succeeds with any valid reply and
// leaves the status to the caller.
TEST(ElzabLink, QueryReportsARefusalAsAReply) {
  FakeDevice dev([](const std::string& f, int) -> FakeDevice::Action { return {{answer(f, "E7")}}; });
  auto link = Conn::NewConn(dev.Link(), std::nullopt, fast());
  auto r = link->Query(base::Context::Background(), "st\t");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "E7");
  EXPECT_FALSE(r->IsSuccess());
}

TEST(ElzabLink, CloseEndsAPauseAtOnce) {
  FakeDevice dev(acceptAll);
  testsupport::LogCapture logs;
  Options o;
  // With a pause of an hour, the send can finish within the 10 s below only if Close interrupts
  // it.
  o.Pause = std::chrono::hours(1);
  auto link = Conn::NewConn(dev.Link(), logs.Logger(), o);
  auto send = std::async(std::launch::async, [&] { return link->SendAll(base::Context::Background(), kReceipt); });
  // The first line has been accepted by now, so the sender is in the pause or about to enter it.
  ASSERT_TRUE(logs.WaitFor("command ok", 10s));
  EXPECT_TRUE(link->Close());
  ASSERT_EQ(send.wait_for(10s), std::future_status::ready) << "the pause must end with Close";
  auto r = send.get();
  ASSERT_FALSE(r);
  // The link was closed between two lines, so the error names no command.
  EXPECT_EQ(r.error().Text(), "ezlab: connection closed");
  EXPECT_EQ(dev.Frames().size(), 1u);
  EXPECT_TRUE(link->Close()) << "a second Close is harmless";
}

TEST(ElzabLink, CloseEndsAWaitForAReply) {
  FakeDevice dev(nullptr);  // never answers
  Options o;
  o.ReplyTimeout = std::chrono::hours(1);
  auto link = Conn::NewConn(dev.Link(), std::nullopt, o);
  auto query = std::async(std::launch::async, [&] { return link->Query(base::Context::Background(), "st\t"); });
  // Once the device has the frame, the query has nothing left to do but wait for a reply.
  ASSERT_TRUE(dev.WaitFrames(1, 10s));
  EXPECT_TRUE(link->Close());
  ASSERT_EQ(query.wait_for(10s), std::future_status::ready);
  auto r = query.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connection closed");
}

TEST(ElzabLink, TheContextEndsPausesAndWaits) {
  {  // canceled during a pause
    FakeDevice dev(acceptAll);
    auto c = base::Context::WithCancel(base::Context::Background());
    Options o;
    o.Pause = std::chrono::hours(1);
    o.OnPause = [](int) { ADD_FAILURE() << "the pause must not complete"; };
    testsupport::LogCapture logs;
    auto link = Conn::NewConn(dev.Link(), logs.Logger(), o);
    auto send = std::async(std::launch::async, [&] { return link->SendAll(c.ctx, {"LOR", "LDO"}); });
    ASSERT_TRUE(logs.WaitFor("command ok", 10s));
    c.cancel();
    ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
    // Ended in a pause, the error is the bare context error. The two cases below end while a line
    // is being handled and name that line.
    EXPECT_EQ(send.get().error().Text(), "context canceled");
  }
  {  // deadline while waiting for a reply
    FakeDevice dev(nullptr);
    auto c = base::Context::WithTimeout(base::Context::Background(), 200ms);
    Options o;
    o.ReplyTimeout = std::chrono::hours(1);
    auto link = Conn::NewConn(dev.Link(), std::nullopt, o);
    auto r = link->SendAll(c.ctx, {"LOR"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ezlab: command 1 (\"LOR\"): context deadline exceeded");
    // Adding the command to the text must keep the cause recognisable, so that callers can test
    // for the deadline without comparing strings.
    EXPECT_TRUE(r.error().Is(base::DeadlineExceeded()));
  }
  {  // already ended: nothing is sent
    FakeDevice dev(acceptAll);
    auto c = base::Context::WithCancel(base::Context::Background());
    c.cancel();
    auto link = Conn::NewConn(dev.Link(), std::nullopt, fast());
    auto r = link->SendAll(c.ctx, {"LOR"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ezlab: command 1 (\"LOR\"): context canceled");
    expectNothingMoreSent(dev, *dev.Link(), 0);
  }
}

TEST(ElzabLink, WriteFailureIsReportedWithTheLine) {
  FakeDevice dev(acceptAll);
  // The device is gone before the link exists, so the very first write fails.
  dev.Hangup();
  auto link = Conn::NewConn(dev.Link(), std::nullopt, fast());
  auto r = link->SendAll(base::Context::Background(), {"LOR"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ezlab: command 1 (\"LOR\"): write: write: broken pipe");
}

TEST(ElzabLink, LinesTravelInWindows1250) {
  FakeDevice dev(acceptAll);
  auto link = Conn::NewConn(dev.Link(), std::nullopt, fast());
  ASSERT_TRUE(link->SendAll(base::Context::Background(), {"LIT\x1dGAŻółw"}));
  auto cmd = Decode(dev.Frames().at(0));
  ASSERT_TRUE(cmd);
  // Each Polish letter is two bytes in the UTF-8 source and one on the wire: Ż becomes AF, ó F3
  // and ł B3.
  EXPECT_EQ(cmd->Data, "LIT\x1dGA\xaf\xf3\xb3w");
  EXPECT_TRUE(cmd->CRCValid) << "the checksum covers the bytes as sent";

  // The offset in the error counts from 0 in the line as given: "LIT" takes three bytes, GS one
  // and "GA" two, so the emoji starts at byte 6.
  auto bad = link->SendAll(base::Context::Background(), {"LIT\x1dGA😀"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "ezlab: command 1 (\"LIT\\x1dGA😀\"): windows-1250: cannot represent \"😀\" (U+1F600) at byte 6");
  // The conversion fails before anything is written, so the device has still seen only the frame
  // of the first send.
  expectNothingMoreSent(dev, *dev.Link(), 1);
}
