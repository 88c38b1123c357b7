/*
 * Exercises the wire layer against real kernel objects where it can: loopback listeners for
 * DialTCP, a socket pair and a pseudo-terminal for Stream, pseudo-terminals for OpenSerial, and a
 * made-up directory tree as well as this machine's own sysfs for the port list. The serial
 * settings and the Windows-1250 conversion are tested as plain functions on tables of input and
 * expected output. The helper structs close the descriptors they open, while peer ends that a test
 * takes out itself are closed by that test. Many failures are compared by their full error text,
 * some also by Is().
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/refusing_port.h"
#include "support/temp_dir.h"
#include "wire/charset.h"
#include "wire/fdstream.h"
#include "wire/ports_linux.h"
#include "wire/serial_posix.h"
#include "wire/wire.h"

using namespace qm;
using namespace std::chrono_literals;

namespace {

// A loopback listener on an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener(int family, int backlog) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 in the zeroed address, so the kernel picks a free one, and getsockname
    // reads it back for port.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // A constructor cannot use ASSERT_*, which returns from the function, so a failure is recorded
    // with EXPECT_* and the test goes on.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() { ::close(fd); }
  int Accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A failed Read comes back as text starting with "error: ", so the comparison in the test fails
// with the reason in its message.
std::string readSome(wire::Stream& s) {
  std::array<char, 256> buf;
  auto n = s.Read(buf);
  if (!n) return "error: " + n.error().Text();
  return std::string(buf.data(), *n);
}

// Waits until thread tid sits in a system call that waits for input (read, recv or poll): /proc is the only
// outside view of that. False when it does not get there within `within`.
bool WaitBlockedInRead(pid_t tid, std::chrono::milliseconds within) {
  const std::string path = fmt::format("/proc/self/task/{}/syscall", tid);
  // The same wait can show up as different calls: arm64, for one, has ppoll but no poll, hence the
  // #ifdef.
  const long waiting[] = {SYS_read, SYS_recvfrom, SYS_ppoll,
#ifdef SYS_poll
                          SYS_poll,
#endif
  };
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    long nr = -1;
    std::ifstream(path) >> nr;  // "running" while not in a system call
    for (long w : waiting) {
      if (nr == w) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Does one read of up to 256 bytes; end of file and errors both give an empty string.
std::string readFd(int fd) {
  std::array<char, 256> buf;
  ssize_t n = ::read(fd, buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// A pseudo-terminal pair: the test keeps the master, the code under test opens the slave by path.
struct Pty {
  int master = -1;
  std::string path;
  Pty() {
    // openpty also fills name with the slave's path, which is what the tests pass to OpenSerial.
    int slave;
    char name[128];
    EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
    // The terminal stays usable when the code under test closes its descriptor.
    keep = slave;
  }
  ~Pty() {
    ::close(keep);
    ::close(master);
  }
  termios Settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(master, &t), 0);  // the master reports the terminal's settings
    return t;
  }
  // Also gives tests a second descriptor on the terminal, through which they can ask for its
  // exclusive flag.
  int keep = -1;
};

}  // namespace

// A colon in the host is what calls for brackets: ::1 with port 6666 becomes [::1]:6666, so the
// last colon still separates the port.
TEST(DialAddress, BracketsIPv6Literals) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  } cases[] = {
      {"192.168.1.50", 6666, "192.168.1.50:6666"},
      {"kasa.local", 6666, "kasa.local:6666"},
      {"::1", 6666, "[::1]:6666"},
      {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
      {"host:1", 6666, "[host:1]:6666"},  // a host carrying its own port is not supported
  };
  for (const auto& c : cases) EXPECT_EQ(wire::DialAddress(c.host, c.port), c.want) << c.host;
}

TEST(DialTCP, ConnectsOverIPv4IPv6AndNames) {
  struct Case {
    int family;
    std::string host;
  } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}, {AF_INET, "localhost"}};
  for (const auto& c : cases) {
    Listener l(c.family, 4);
    auto s = wire::DialTCP(base::Context::Background(), c.host, l.port, 30s);
    ASSERT_TRUE(s) << c.host << ": " << s.error().Text();
    // The kernel finishes the handshake into the listen queue, so DialTCP can succeed before
    // Accept is called and no second thread is needed.
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE((*s)->Write("LOR"));
    EXPECT_EQ(readFd(peer), "LOR") << c.host;
    ASSERT_EQ(::write(peer, "SA", 2), 2);
    EXPECT_EQ(readSome(**s), "SA") << c.host;
    EXPECT_TRUE((*s)->Close());
    ::close(peer);
  }
}

TEST(DialTCP, RefusedConnectionNamesTheAddress) {
  testsupport::RefusingPort refusing;
  ASSERT_TRUE(refusing.Ok());
  int port = refusing.Port();
  auto s = wire::DialTCP(base::Context::Background(), "127.0.0.1", port, 30s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), fmt::format("wire: dial 127.0.0.1:{}: connect: connection refused", port));
}

// A listener whose queue is full drops further connection attempts, so they hang like an unreachable host.
struct Unreachable {
  // With a backlog of 0 Linux still queues one connection. queued takes that place, and the tests
  // must not call l.Accept(), which would free it and let the next dial succeed.
  Listener l{AF_INET, 0};
  int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Unreachable() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(l.port));
    EXPECT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Unreachable() { ::close(queued); }
};

TEST(DialTCP, GivesUpAfterTheTimeOut) {
  Unreachable u;
  auto s = wire::DialTCP(base::Context::Background(), "127.0.0.1", u.l.port, 300ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), fmt::format("wire: dial 127.0.0.1:{}: i/o timeout", u.l.port));
}

TEST(DialTCP, TimeOutOfZeroOrLessMeansFiveSeconds) {
  Unreachable u;
  auto dial = [&](std::chrono::milliseconds timeout) {
    // timeout is captured by value because it is a parameter of dial and is gone once dial
    // returns; u is declared before the futures and outlives them.
    return std::async(std::launch::async, [&u, timeout] {
      auto start = base::Clock::now();
      auto s = wire::DialTCP(base::Context::Background(), "127.0.0.1", u.l.port, timeout);
      return std::make_pair(std::move(s), base::Clock::now() - start);
    });
  };
  auto zero = dial(0ms), negative = dial(-1ms);  // side by side, to wait five seconds only once
  for (auto* f : {&zero, &negative}) {
    auto [s, took] = f->get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), fmt::format("wire: dial 127.0.0.1:{}: i/o timeout", u.l.port));
    // Each call clocks itself, so waiting for the first future does not lengthen the second
    // result. With a lower bound alone, a slow machine cannot fail the check.
    EXPECT_GE(took, 5s);
  }
}

TEST(DialTCP, EndsWhenTheContextIsCanceled) {
  Unreachable u;
  auto c = base::Context::WithCancel(base::Context::Background());
  auto dial = std::async(std::launch::async,
                         [&] { return wire::DialTCP(c.ctx, "127.0.0.1", u.l.port, std::chrono::hours(1)); });
  // The cancel may come before the dial has started or while it waits; both must end in the same
  // error.
  c.cancel();
  ASSERT_EQ(dial.wait_for(30s), std::future_status::ready);
  auto s = dial.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), fmt::format("wire: dial 127.0.0.1:{}: context canceled", u.l.port));
  // The text carries the dial prefix, yet Is() must still find the cancellation under it.
  EXPECT_TRUE(s.error().Is(base::Canceled()));
}

TEST(Stream, CloseEndsABlockedReadAndIsIdempotent) {
  struct Case {
    std::string name;
    // The stream takes over the first descriptor; the second stays with the test, which closes it
    // at the end of the round.
    std::function<std::pair<std::shared_ptr<wire::Stream>, int>()> make;  // stream and the far end
  } cases[] = {
      {"socket",
       [] {
         int sv[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
         return std::make_pair(wire::NewSocketStream(sv[0]), sv[1]);
       }},
      {"terminal",
       [] {
         int master, slave;
         EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
         // In line mode a read returns at a newline, so the single "x" sent below would not
         // arrive; raw mode delivers it at once.
         termios t{};
         ::tcgetattr(slave, &t);
         ::cfmakeraw(&t);
         ::tcsetattr(slave, TCSANOW, &t);
         return std::make_pair(wire::NewPollStream(slave), master);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, far] = c.make();
    // A byte that gets through first shows that the pair works, so the later Read waits for lack
    // of data and not because of a broken setup.
    ASSERT_EQ(::write(far, "x", 1), 1);
    EXPECT_EQ(readSome(*s), "x");
    std::promise<pid_t> reader;
    // s is a structured binding, so it is copied with an init-capture; the copy also keeps the
    // stream alive while the thread reads.
    auto blocked = std::async(std::launch::async, [&reader, s = s] {
      // The thread id has to be handed over before Read, which then blocks; /proc lists the
      // threads of a process by this id.
      reader.set_value(static_cast<pid_t>(::gettid()));
      std::array<char, 16> buf;
      return s->Read(buf);
    });
    // Close only once the Read waits inside the kernel: a Close that came first would pass trivially.
    ASSERT_TRUE(WaitBlockedInRead(reader.get_future().get(), 30s)) << "Read did not start waiting for bytes";
    // Close runs on its own thread because it may wait for the reader; the test thread stays free
    // to notice a hang and release both.
    auto closing = std::async(std::launch::async, [s = s] { return s->Close(); });
    auto state = blocked.wait_for(30s);
    EXPECT_EQ(state, std::future_status::ready) << "Close did not end the blocked Read";
    if (state != std::future_status::ready) {
      ::close(far);  // the far end's hang-up releases the reader (and a Close waiting for it): the test ends
      continue;
    }
    EXPECT_TRUE(closing.get());
    auto r = blocked.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(wire::ErrClosed()));
    EXPECT_TRUE(s->Close()) << "a second close is harmless";
    std::array<char, 16> buf;
    EXPECT_TRUE(s->Read(buf).error().Is(wire::ErrClosed()));
    EXPECT_TRUE(s->Write("x").error().Is(wire::ErrClosed()));
    ::close(far);
  }
}

TEST(Stream, PeerClosingEndsReadWithEOF) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto s = wire::NewSocketStream(sv[0]);
  ::close(sv[1]);
  std::array<char, 16> buf;
  auto r = s->Read(buf);
  ASSERT_FALSE(r);
  // The peer went away, so this is ErrEOF; ErrClosed stands for a Close on this side.
  EXPECT_TRUE(r.error().Is(wire::ErrEOF()));
  auto w = s->Write("LOR");
  ASSERT_FALSE(w);
  // Writing to a socket whose peer is gone raises SIGPIPE by default, which would kill the test
  // process. Getting an error here means the signal did not end it.
  EXPECT_EQ(w.error().Text(), "write: broken pipe");
}

// SerialSettings takes the current settings and returns adjusted ones, so every row can be checked
// without a port, including those a pseudo-terminal would not keep.
TEST(OpenSerial, MapsTheSettings) {
  struct Case {
    int baud, bits;
    std::string parity;
    int stop;
    speed_t wantSpeed;
    tcflag_t wantSize;
    bool parityOn, odd, twoStop;
  } cases[] = {
      {9600, 8, "none", 1, B9600, CS8, false, false, false},
      {0, 0, "", 0, B9600, CS8, false, false, false},  // the defaults: 9600 baud, 8 data bits
      {19200, 7, "even", 2, B19200, CS7, true, false, true},
      {115200, 8, "odd", 1, B115200, CS8, true, true, false},
      {9600, 8, "EVEN", 1, B9600, CS8, false, false, false},  // compared exactly: capitals mean none
      {9600, 8, "Odd", 1, B9600, CS8, false, false, false},
      {4800, 5, "none", 3, B4800, CS5, false, false, false},  // any stop bits but 2 mean one
      {2400, 6, "none", 0, B2400, CS6, false, false, false},
  };
  // Start from settings a port might have been left in by another program.
  termios dirty{};
  // These flags are set so that a bit SerialSettings failed to clear shows up in the checks below.
  dirty.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
  dirty.c_iflag = IXON | IXOFF | ICRNL | INPCK;
  dirty.c_lflag = ICANON | ECHO | ISIG;
  dirty.c_oflag = OPOST | ONLCR;
  // VTIME counts tenths of a second: with VMIN 0 and VTIME 10, a read would return empty after one
  // second without input.
  dirty.c_cc[VMIN] = 0;
  dirty.c_cc[VTIME] = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.baud, c.bits, c.parity, c.stop));
    auto r = wire::posix::SerialSettings(dirty, c.baud, c.bits, c.parity, c.stop);
    ASSERT_TRUE(r) << r.error().Text();
    const termios& t = *r;
    EXPECT_EQ(cfgetospeed(&t), c.wantSpeed);
    EXPECT_EQ(cfgetispeed(&t), c.wantSpeed);
    // The data size is a field of several bits, not a flag, so it is masked with CSIZE and
    // compared whole.
    EXPECT_EQ(t.c_cflag & CSIZE, c.wantSize);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parityOn);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    // Input parity checking has to follow parity itself; dirty has INPCK set, so the rows without
    // parity prove that it is cleared.
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parityOn);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
    // Raw, no flow control, reads that wait for one byte without a time-out.
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
  // 0 selects a default, but other unknown values are refused: 12345 and -1 are no standard rates,
  // and 9 and 4 lie outside the 5 to 8 data bits a terminal can have.
  for (auto [baud, bits] : {std::pair{12345, 8}, {-1, 8}, {9600, 9}, {9600, 4}}) {
    EXPECT_FALSE(wire::posix::SerialSettings(dirty, baud, bits, "none", 1)) << baud << " " << bits;
  }
}

TEST(OpenSerial, AppliesTheSettingsToTheTerminal) {
  // A pseudo-terminal keeps speed, stop bits and the raw settings (it always reports 8 data bits without
  // parity, whatever was asked).
  Pty pty;
  // Taken before the open, so that the cleared ICANON further down is known to be a change made by
  // OpenSerial.
  termios before = pty.Settings();
  EXPECT_NE(before.c_lflag & ICANON, 0u) << "a fresh terminal starts in line mode";
  auto s = wire::OpenSerial(pty.path, 19200, 8, "none", 2);
  ASSERT_TRUE(s) << s.error().Text();
  termios t = pty.Settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(OpenSerial, ReportsTheFacilityErrors) {
  Pty pty;
  // Stays open to the end of the test, which keeps pty.path busy for the second row.
  auto held = wire::OpenSerial(pty.path, 9600, 8, "none", 1);
  ASSERT_TRUE(held);
  testsupport::TempDir tmp("qm-wire");
  std::string regular = (tmp.Path() / "not-a-port").string();
  std::ofstream(regular) << "x";
  Pty other;
  struct Case {
    std::string port;
    int baud, bits;
    // Points at the error value itself, so that a row can be checked both by text and through
    // Is().
    const base::Error* want;
  } cases[] = {
      {"/dev/qm-no-such-port", 9600, 8, &wire::ErrSerialPortNotFound()},
      {pty.path, 9600, 8, &wire::ErrSerialPortBusy()},  // already open above
      {"/dev/null", 9600, 8, &wire::ErrInvalidSerialPort()},
      {regular, 9600, 8, &wire::ErrInvalidSerialPort()},
      {other.path, 12345, 8, &wire::ErrInvalidSerialPort()},
      {other.path, 9600, 9, &wire::ErrInvalidSerialPort()},
      {other.path, -1, 8, &wire::ErrInvalidSerialPort()},
  };
  for (const auto& c : cases) {
    auto s = wire::OpenSerial(c.port, c.baud, c.bits, "none", 1);
    ASSERT_FALSE(s) << c.port;
    EXPECT_EQ(s.error().Text(), fmt::format("wire: open serial port {}: {}", c.port, c.want->Text()));
    EXPECT_TRUE(s.error().Is(*c.want)) << c.port;
  }
  // A port that refused its settings was closed again: it opens with good ones.
  auto good = wire::OpenSerial(other.path, 9600, 8, "none", 1);
  EXPECT_TRUE(good) << good.error().Text();
}

TEST(OpenSerial, CarriesBytesAndReleasesThePortOnClose) {
  Pty pty;
  auto s = wire::OpenSerial(pty.path, 9600, 8, "none", 1);
  ASSERT_TRUE(s) << s.error().Text();
  int excl = 0;
  // The exclusive flag belongs to the terminal, not to a descriptor, so it can be read through
  // keep although OpenSerial set it on another one.
  ASSERT_EQ(::ioctl(pty.keep, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 1) << "opened for exclusive use";

  // The literal is split because a hex escape takes in every hex digit that follows: \x021 would
  // be a single character.
  ASSERT_TRUE((*s)->Write("\x02" "1\x1cLOR\x03"));
  EXPECT_EQ(readFd(pty.master), "\x02" "1\x1cLOR\x03");
  // \x11 is XON, which IXON would swallow, and ICRNL would turn \r into \n, so arriving unchanged
  // shows that both are off.
  ASSERT_EQ(::write(pty.master, "\r\n\x11", 3), 3);  // no translation, no flow control characters
  EXPECT_EQ(readSome(**s), "\r\n\x11");

  EXPECT_TRUE((*s)->Close());
  ASSERT_EQ(::ioctl(pty.keep, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0) << "exclusive use ends with the stream";
  auto again = wire::OpenSerial(pty.path, 9600, 8, "none", 1);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(OpenSerial, DropsBytesLeftFromAnEarlierUser) {
  Pty pty;
  // keep holds the slave open, so these bytes wait in the terminal's input queue. If OpenSerial
  // did not discard them, the read below would begin with "stale".
  ASSERT_EQ(::write(pty.master, "stale", 5), 5);
  auto s = wire::OpenSerial(pty.path, 9600, 8, "none", 1);
  ASSERT_TRUE(s);
  ASSERT_EQ(::write(pty.master, "fresh", 5), 5);
  EXPECT_EQ(readSome(**s), "fresh");
}

TEST(ListSerialPorts, ListsDeviceBackedTerminals) {
  namespace fs = std::filesystem;
  testsupport::TempDir tmp("qm-sysfs");
  ASSERT_TRUE(tmp.Ok());
  fs::path root = tmp.Path();
  fs::path tty = root / "class" / "tty";
  fs::path devices = root / "devices";
  fs::create_directories(devices / "uart");
  // Builds one entry the way sysfs shows it: a device link when hardware stands behind the
  // terminal, and a type file when type is not empty.
  auto add = [&](const std::string& name, bool device, const std::string& type) {
    fs::create_directories(tty / name);
    if (device) fs::create_directory_symlink(devices / "uart", tty / name / "device");
    if (!type.empty()) std::ofstream(tty / name / "type") << type << "\n";
  };
  add("ttyS1", true, "0");  // an 8250 placeholder without a UART
  add("ttyS0", true, "4");
  add("ttyUSB0", true, "");
  add("ttyACM0", true, "");
  add("tty0", false, "");  // virtual console
  add("ptmx", false, "");
  add("ttyS10", false, "");

  auto ports = wire::linux_ports::List(tty.string());
  ASSERT_TRUE(ports);
  // The result is sorted, not in the order added. ttyS1 drops out for its type 0 and ttyS10 for
  // having no device link, while ttyUSB0 stays although it has no type file.
  EXPECT_EQ(*ports, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));

  // A directory that is missing counts as having no ports, while a path that is not a directory is
  // an error.
  struct Case {
    std::string name;
    std::string dir;
    bool ok;
  } cases[] = {
      {"no terminals", (root / "empty").string(), true},
      {"no tty class", (root / "missing").string(), true},
      {"unreadable", (root / "file").string(), false},
  };
  fs::create_directories(root / "empty");
  std::ofstream(root / "file") << "x";
  for (const auto& c : cases) {
    auto r = wire::linux_ports::List(c.dir);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_TRUE(r->empty()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), "Could not enumerate serial ports");
    }
  }
}

TEST(ListSerialPorts, ThisMachinesPortsAreTheDeviceBackedTerminals) {
  // Every machine has virtual terminals (tty, ptmx, consoles) in /sys/class/tty; serial ports are only
  // those with a device behind them that is not an empty 8250 placeholder.
  namespace fs = std::filesystem;
  const fs::path tty = "/sys/class/tty";
  std::vector<std::string> want;
  int virtualOnes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tty, ec)) {
    // A separate code, so that the check on one entry cannot overwrite ec, which tells whether the
    // directory could be opened.
    std::error_code dec;
    if (!fs::exists(e.path() / "device", dec)) {
      ++virtualOnes;
      continue;
    }
    // Stays -1 when there is no type file, since the stream then never opens. Such a device counts
    // as a port; type 0 alone is left out.
    int type = -1;
    std::ifstream(e.path() / "type") >> type;
    if (type != 0) want.push_back("/dev/" + e.path().filename().string());
  }
  // Without a single virtual terminal the directory cannot show that such entries are filtered
  // out, so the test is skipped instead of passing.
  if (ec || virtualOnes == 0) GTEST_SKIP() << "no readable " << tty << " with virtual terminals here";
  // directory_iterator promises no order, while the port list comes back sorted.
  std::sort(want.begin(), want.end());

  auto ports = wire::ListSerialPorts();
  ASSERT_TRUE(ports) << ports.error().Text();
  EXPECT_EQ(*ports, want);
  for (const auto& p : *ports) {
    struct stat st {};
    EXPECT_TRUE(::stat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) << p;
  }
}

TEST(ToWindows1250, ConvertsOrFailsClearly) {
  // Literals such as "\x1e" "BA" are split because B and A are hex digits and would join the
  // escape.
  struct Case {
    std::string in;
    std::string want;  // bytes, or the error text
    bool ok;
  } cases[] = {
      {"LOR", "LOR", true},
      {"LIT\x1dGAKubek\x1e" "BA", "LIT\x1dGAKubek\x1e" "BA", true},
      {"", "", true},
      {"zażółć gęślą jaźń €", "\x7a\x61\xbf\xf3\xb3\xe6\x20\x67\xea\x9c\x6c\xb9\x20\x6a\x61\x9f\xf1\x20\x80", true},
      {"ok 😀", "windows-1250: cannot represent \"😀\" (U+1F600) at byte 3", false},
      {"Жук", "windows-1250: cannot represent \"Ж\" (U+0416) at byte 0", false},
      {"\xff" "abc", "windows-1250: invalid UTF-8 at byte 0", false},
      {"abc\xc5", "windows-1250: invalid UTF-8 at byte 3", false},  // cut in the middle of a character
  };
  for (const auto& c : cases) {
    auto r = wire::ToWindows1250(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      // Positions count bytes of the UTF-8 input from 0: in "ok 😀" three bytes come before the
      // emoji, and in "abc\xc5" the lone lead byte is at 3.
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}
