// The Windows transports under Wine: TCP over Winsock against a loopback listener of the test's own, the
// Windows-1250 conversion, and a COM port that the test runner links to a pseudo-terminal on which
// qm-regsim answers (QM_TEST_COM_PORT names it).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

#include "base/win.h"
#include "wire/charset.h"
#include "wire/ezlab/ezlab.h"
#include "wire/wire.h"

using namespace qm;
using base::Context;
using namespace std::chrono_literals;

namespace {

// A listener on 127.0.0.1 that accepts one connection.
class Listener {
 public:
  Listener() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The zeroed address leaves sin_port at 0, so bind lets the system pick a free port and
    // getsockname below reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s_, 4);
    int len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (peer_ != INVALID_SOCKET) ::closesocket(peer_);
    ::closesocket(s_);
  }
  int Port() const { return port_; }
  // The listener keeps the accepted socket in peer_ and closes it in its destructor, so the caller
  // must not close the returned handle itself.
  SOCKET Accept() { return peer_ = ::accept(s_, nullptr, nullptr); }
  void ClosePeer() {
    ::closesocket(peer_);
    // Without this reset the destructor would close the same handle a second time.
    peer_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET, peer_ = INVALID_SOCKET;
  int port_ = 0;
};

// Makes a single read, so it returns whatever has arrived, up to 256 bytes. A failure becomes
// text, which then shows up in the caller's EXPECT_EQ message.
std::string ReadSome(wire::Stream& s) {
  char buf[256];
  auto n = s.Read(buf);
  return n ? std::string(buf, *n) : "error: " + n.error().Text();
}

TEST(WindowsTCP, ExchangesBytesAndEnds) {
  Listener l;
  // The dial can finish before Accept is called because the system completes connections into the
  // listen backlog. One thread is therefore enough here.
  auto s = wire::DialTCP(Context::Background(), "127.0.0.1", l.Port(), 5s);
  ASSERT_TRUE(s) << s.error().Text();
  SOCKET peer = l.Accept();
  // The literal is split after \x02 because a hex escape takes in every hex digit that follows:
  // "\x021" would be read as one character, not as 0x02 and "1".
  ASSERT_TRUE((*s)->Write("\x02" "1\x1cst\t" "ABCD\x03"));
  char buf[64];
  int n = ::recv(peer, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "\x02" "1\x1cst\t" "ABCD\x03");
  ::send(peer, "reply", 5, 0);
  EXPECT_EQ(ReadSome(**s), "reply");
  // The peer's end reads as EOF.
  l.ClosePeer();
  auto r = (*s)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(wire::ErrEOF())) << r.error().Text();
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());  // twice is harmless
}

TEST(WindowsTCP, CloseEndsABlockedRead) {
  Listener l;
  auto s = wire::DialTCP(Context::Background(), "127.0.0.1", l.Port(), 5s);
  ASSERT_TRUE(s);
  l.Accept();
  // Written by the reader thread and looked at only after join, so it needs no lock.
  std::optional<base::Error> readErr;
  std::thread reader([&] {
    char buf[16];
    auto r = (*s)->Read(buf);
    if (!r) readErr = r.error();
  });
  // The reader may or may not have started its read: either way it ends with "closed".
  std::this_thread::sleep_for(100ms);
  // Close runs on this thread while the other one may be inside Read. If Close did not end that
  // read, the join below would hang.
  EXPECT_TRUE((*s)->Close());
  reader.join();
  ASSERT_TRUE(readErr);
  EXPECT_TRUE(readErr->Is(wire::ErrClosed())) << readErr->Text();
  char buf[4];
  EXPECT_FALSE((*s)->Write("x"));
  EXPECT_FALSE((*s)->Read(buf));
}

TEST(WindowsTCP, DialFailures) {
  // Destroying the listener frees its port, which leaves a number that was valid a moment ago and
  // on which nothing listens now.
  int closedPort;
  {
    Listener l;
    closedPort = l.Port();
  }
  auto refused = wire::DialTCP(Context::Background(), "127.0.0.1", closedPort, 5s);
  ASSERT_FALSE(refused);
  // rfind with start position 0 returns 0 just when the text begins with the prefix. What follows
  // "connect: " is the system's own wording and is left open.
  EXPECT_EQ(refused.error().Text().rfind(fmt::format("wire: dial 127.0.0.1:{}: connect: ", closedPort), 0), 0u)
      << refused.error().Text();

  auto c = Context::WithCancel(Context::Background());
  // Cancelled before the dial starts. The port is the one refused above, so the error must come
  // from the context and not from the connection.
  c.cancel();
  auto canceled = wire::DialTCP(c.ctx, "127.0.0.1", closedPort, 5s);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::Canceled()));

  EXPECT_EQ(wire::DialAddress("192.168.1.20", 6666), "192.168.1.20:6666");
  EXPECT_EQ(wire::DialAddress("register.local", 6666), "register.local:6666");
  // An IPv6 literal has colons of its own, so it needs brackets to set it apart from the port.
  EXPECT_EQ(wire::DialAddress("fe80::1", 6666), "[fe80::1]:6666");
}

TEST(Windows1250, ConvertsWithoutBestFit) {
  auto ok = wire::ToWindows1250("Zażółć gęślą jaźń €");
  ASSERT_TRUE(ok) << ok.error().Text();
  // One byte for each character: the first word takes ten bytes in UTF-8 and six here, and the
  // euro sign becomes 0x80.
  EXPECT_EQ(*ok, "\x5a\x61\xbf\xf3\xb3\xe6\x20\x67\xea\x9c\x6c\xb9\x20\x6a\x61\x9f\xf1\x20\x80");
  EXPECT_EQ(*wire::ToWindows1250("plain ASCII"), "plain ASCII");
  struct Case {
    std::string in, err;
  };
  // Positions in the messages count bytes of the UTF-8 input from 0: "Kawa " takes bytes 0 to 4,
  // so the bad character is at byte 5. "Ma\xc3\xb1" is split from "ana" because the "a" would
  // otherwise extend the hex escape.
  const Case cases[] = {
      // Best fit would print "a", "n" and "o": the register must not show a different name.
      {"Kawa \xc4\x81", "windows-1250: cannot represent \"\xc4\x81\" (U+0101) at byte 5"},
      {"Ma\xc3\xb1" "ana", "windows-1250: cannot represent \"\xc3\xb1\" (U+00F1) at byte 2"},
      {"\xe4\xb8\xad", "windows-1250: cannot represent \"\xe4\xb8\xad\" (U+4E2D) at byte 0"},
      {"ab\xff", "windows-1250: invalid UTF-8 at byte 2"},
  };
  for (const auto& c : cases) {
    auto r = wire::ToWindows1250(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

class WindowsSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = base::win::Getenv("QM_TEST_COM_PORT");
    // A skip in SetUp also skips the test body, so the tests below can rely on port_ being set.
    if (port_.empty()) GTEST_SKIP() << "QM_TEST_COM_PORT not set: no COM port linked to a simulator";
  }
  std::string port_;
};

TEST_F(WindowsSerial, AsksTheRegisterThroughTheCOMPort) {
  auto s = wire::OpenSerial(port_, 9600, 8, "NONE", 1);
  ASSERT_TRUE(s) << s.error().Text();
  // Exclusive: a second open is refused while the first is open.
  auto second = wire::OpenSerial(port_, 9600, 8, "none", 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "wire: open serial port " + port_ + ": Serial port busy");

  // Only the link is closed below, not s, so the later reopening also shows that closing the link
  // gives up the port.
  auto link = wire::ezlab::Conn::NewConn(*s);
  auto c = Context::WithTimeout(Context::Background(), 10s);
  auto reply = link->Query(c.ctx, "st\t");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_TRUE(reply->CRCValid);
  EXPECT_TRUE(reply->IsSuccess());
  EXPECT_TRUE(link->Close());
  // Closed, the port can be opened again.
  auto again = wire::OpenSerial(port_, 0, 0, "even", 2);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->Close());
}

TEST_F(WindowsSerial, CloseEndsABlockedRead) {
  auto s = wire::OpenSerial(port_, 9600, 8, "none", 1);
  ASSERT_TRUE(s) << s.error().Text();
  std::optional<base::Error> readErr;
  std::thread reader([&] {
    char buf[16];
    auto r = (*s)->Read(buf);  // the register says nothing unless asked
    if (!r) readErr = r.error();
  });
  // Gives the reader time to block in Read, so that Close has a waiting read to end.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE((*s)->Close());
  reader.join();
  ASSERT_TRUE(readErr);
  EXPECT_TRUE(readErr->Is(wire::ErrClosed())) << readErr->Text();
}

TEST(WindowsSerialPorts, MissingPortAndList) {
  auto s = wire::OpenSerial("COM97", 9600, 8, "none", 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "wire: open serial port COM97: Serial port not found");
  auto ports = wire::ListSerialPorts();
  ASSERT_TRUE(ports) << ports.error().Text();
  // An empty list passes too, since the machine may have no ports.
  for (const auto& p : *ports) EXPECT_EQ(p.rfind("COM", 0), 0u) << p;
}

}  // namespace
