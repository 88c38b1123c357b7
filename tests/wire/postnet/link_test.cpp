/*
 * Drives Conn::SendAll against a FakeDevice on a socket pair and checks what reaches the device,
 * how the pauses between commands run and end, and which error comes back. Frames are recorded on
 * the device's own thread, so tests wait for them before comparing. Where a pause must be cut
 * short it is set to an hour, so finishing within 10 s proves the interruption; SendAll blocks
 * meanwhile and therefore runs through std::async. That nothing was sent is shown by a probe frame
 * written afterwards.
 */
#include <gtest/gtest.h>

#include <future>

#include "wire/fake_device.h"
#include "wire/postnet/postnet.h"
#include "wire/testlog.h"

using namespace qm;
using namespace qm::wire::postnet;
using namespace std::chrono_literals;
using testsupport::FakeDevice;

namespace {

const std::vector<std::string> kReceipt = {
    "prncancel\t",
    "trinit\tbm1\t",
    "trline\tnaKubek ceramiczny 0 33 l\tpr1999\tvt0\til2\t",
    "trline\tnaDostawa\tpr1200\tvt0\t",
    "trend\tto5198\t",
};

Options fast() {
  Options o;
  o.Pause = 10ms;
  return o;
}

// dev.Link() is the very stream the Conn writes to, so bytes keep their order and anything sent
// earlier would arrive ahead of the probe. With sent = 1 the probe must be the second frame,
// Frames()[1].
void expectNothingMoreSent(FakeDevice& dev, size_t sent) {
  ASSERT_TRUE(dev.Link()->Write("\x02probe\x03"));
  ASSERT_TRUE(dev.WaitFrames(sent + 1, 10s));
  EXPECT_EQ(dev.Frames()[sent], "\x02probe\x03");
}

}  // namespace

TEST(PostnetLink, DefaultPauseIs500ms) { EXPECT_EQ(Options{}.Pause, 500ms); }

TEST(PostnetLink, FiveLinesTakeFourPausesAndNoneAfterTheLast) {
  FakeDevice dev(nullptr);
  testsupport::LogCapture logs;
  std::vector<std::pair<int, size_t>> pauses;  // line it followed, frames the device had seen by then
  Options o;                                   // the real 500 ms pause
  o.OnPause = [&](int i) {
    // Waiting for frame i removes the race with the device thread; the count is then exactly i,
    // because line i + 1 goes out after the pause.
    dev.WaitFrames(static_cast<size_t>(i), 10s);
    pauses.emplace_back(i, dev.Frames().size());
  };
  auto link = Conn::NewConn(dev.Link(), logs.Logger(), o);
  ASSERT_TRUE(link->SendAll(base::Context::Background(), kReceipt));
  EXPECT_EQ(pauses, (std::vector<std::pair<int, size_t>>{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));

  ASSERT_TRUE(dev.WaitFrames(5, 10s));
  auto frames = dev.Frames();
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], Encode(kReceipt[i]));
  auto sent = logs.With("sending command");
  ASSERT_EQ(sent.size(), 5u);
  // Attributes are captured as text, and index counts from 1, so the last of five commands reads 5
  // of 5.
  EXPECT_EQ(sent[4].attrs["index"], "5");
  EXPECT_EQ(sent[4].attrs["of"], "5");
  EXPECT_EQ(sent[4].attrs["command"], "trend\tto5198\t");
  EXPECT_EQ(sent[4].attrs["bytes"], std::to_string(Encode("trend\tto5198\t").size()));
  EXPECT_EQ(sent[4].attrs["hex"], hex(Encode("trend\tto5198\t")));
  EXPECT_EQ(sent[4].attrs["component"], "postnet");
}

TEST(PostnetLink, AnswersAreLoggedButNeverFailTheList) {
  // Declared before dev: the script holds it by reference on the device thread, which dev's
  // destructor joins before this string goes away.
  const std::string errorFrame = Encode("ERR\tcmtrline\t?e3\t");
  FakeDevice dev([&](const std::string&, int n) -> FakeDevice::Action {
    if (n == 2) return {{errorFrame}};
    return {};
  });
  testsupport::LogCapture logs;
  auto link = Conn::NewConn(dev.Link(), logs.Logger(), fast());
  ASSERT_TRUE(link->SendAll(base::Context::Background(), kReceipt));
  // SendAll may return before the answer is logged, so the record is awaited first; With() could
  // otherwise return an empty vector, and [0] needs an element.
  ASSERT_TRUE(logs.WaitFor("device response", 10s));
  auto r = logs.With("device response")[0];
  EXPECT_EQ(r.attrs["bytes"], std::to_string(errorFrame.size()));
  EXPECT_EQ(r.attrs["hex"], hex(errorFrame));
  EXPECT_EQ(r.attrs["text"], "[STX]ERR.cmtrline.?e3.#" + CRC16("ERR\tcmtrline\t?e3\t") + "[ETX]");
}

TEST(PostnetLink, CloseEndsAPauseAtOnce) {
  FakeDevice dev(nullptr);
  Options o;
  o.Pause = std::chrono::hours(1);
  auto link = Conn::NewConn(dev.Link(), std::nullopt, o);
  auto send = std::async(std::launch::async, [&] { return link->SendAll(base::Context::Background(), kReceipt); });
  // Once frame 1 has arrived, the sender is in its pause or about to enter it, and Close must end
  // the call in both cases.
  ASSERT_TRUE(dev.WaitFrames(1, 10s));
  EXPECT_TRUE(link->Close());
  ASSERT_EQ(send.wait_for(10s), std::future_status::ready) << "the pause must end with Close";
  auto r = send.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "postnet: connection closed");
  EXPECT_EQ(dev.Frames().size(), 1u);
  EXPECT_TRUE(link->Close()) << "a second Close is harmless";
}

TEST(PostnetLink, ARegisterThatHangsUpStopsTheList) {
  FakeDevice dev([](const std::string&, int n) -> FakeDevice::Action { return {{}, n == 2}; });
  testsupport::LogCapture logs;
  Options o = fast();
  // Line 3 is due only once the device has hung up and the link has seen its stream end; a write would still
  // go into the socket's buffer and report success.
  o.OnPause = [&](int i) {
    if (i == 2) {
      ASSERT_TRUE(dev.WaitHungUp(10s));
      ASSERT_TRUE(logs.WaitFor("device stream closed", 10s));
    }
  };
  auto link = Conn::NewConn(dev.Link(), logs.Logger(), o);
  auto r = link->SendAll(base::Context::Background(), kReceipt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "postnet: the register closed the connection before command 3");
  EXPECT_EQ(logs.With("sending command").size(), 2u) << "nothing goes out after the hang-up";
  EXPECT_EQ(dev.Frames().size(), 2u);
}

TEST(PostnetLink, AHangUpEndsAPauseAtOnce) {
  FakeDevice dev([](const std::string&, int n) -> FakeDevice::Action { return {{}, n == 1}; });
  Options o;
  o.Pause = std::chrono::hours(1);
  auto link = Conn::NewConn(dev.Link(), std::nullopt, o);
  auto send = std::async(std::launch::async, [&] { return link->SendAll(base::Context::Background(), kReceipt); });
  ASSERT_EQ(send.wait_for(10s), std::future_status::ready) << "the pause must end when the register hangs up";
  auto r = send.get();
  ASSERT_FALSE(r);
  // The error names the command that was due next, not the one after which the register hung up.
  EXPECT_EQ(r.error().Text(), "postnet: the register closed the connection before command 2");
}

TEST(PostnetLink, TheContextEndsAPause) {
  {
    FakeDevice dev(nullptr);
    auto c = base::Context::WithCancel(base::Context::Background());
    Options o;
    o.Pause = std::chrono::hours(1);
    auto link = Conn::NewConn(dev.Link(), std::nullopt, o);
    auto send = std::async(std::launch::async, [&] { return link->SendAll(c.ctx, kReceipt); });
    ASSERT_TRUE(dev.WaitFrames(1, 10s));
    c.cancel();
    ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
    auto r = send.get();
    ASSERT_FALSE(r);
    // The context's own error comes back as it is, without the postnet prefix seen after Close or
    // a hang-up.
    EXPECT_EQ(r.error().Text(), "context canceled");
  }
  {  // already ended: nothing is written
    FakeDevice dev(nullptr);
    auto c = base::Context::WithCancel(base::Context::Background());
    c.cancel();
    auto link = Conn::NewConn(dev.Link(), std::nullopt, fast());
    auto r = link->SendAll(c.ctx, kReceipt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "context canceled");
    expectNothingMoreSent(dev, 0);
  }
}

TEST(PostnetLink, EmptyListWritesNothing) {
  FakeDevice dev(nullptr);
  auto link = Conn::NewConn(dev.Link(), std::nullopt, fast());
  ASSERT_TRUE(link->SendAll(base::Context::Background(), {}));
  expectNothingMoreSent(dev, 0);
}

TEST(PostnetLink, LinesTravelInWindows1250) {
  FakeDevice dev(nullptr);
  auto link = Conn::NewConn(dev.Link(), std::nullopt, fast());
  ASSERT_TRUE(link->SendAll(base::Context::Background(), {"trline\tnaŻółw\t"}));
  ASSERT_TRUE(dev.WaitFrames(1, 10s));
  // Ż, ó and ł take two bytes each in UTF-8 and become af, f3 and b3; the checksum is computed
  // over the converted bytes.
  EXPECT_EQ(dev.Frames()[0], Encode("trline\tna\xaf\xf3\xb3w\t"));

  auto bad = link->SendAll(base::Context::Background(), {"trline\tna😀\t"});
  ASSERT_FALSE(bad);
  // The position counts from 0 in the UTF-8 input: trline takes bytes 0 to 5, the tab 6 and na 7
  // and 8, so the emoji stands at 9. Commands are numbered afresh for this SendAll, hence command
  // 1.
  EXPECT_EQ(bad.error().Text(), "postnet: encode command 1: windows-1250: cannot represent \"😀\" (U+1F600) at byte 9");
  expectNothingMoreSent(dev, 1);
}
