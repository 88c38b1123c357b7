// qm-regsim: a fiscal register simulator speaking ELZAB or Posnet on a loopback TCP port or on a
// pseudo-terminal, for the demo and the tests. See --help.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "device.h"
#include "wire/fdstream.h"

namespace {

using namespace qm;

// Turns the command line into one Args, opens the optional journal file and serves a single shared
// Register over either a pseudo-terminal or TCP. The terminal path runs one session on one thread
// and ends when that session does; the TCP path starts a thread per connection and runs until a
// signal arrives. SIGINT and SIGTERM are blocked before a thread starts and are read from a
// descriptor that both paths poll. On shutdown each path cancels the shared context, closes its
// streams and joins its threads, because the sessions use objects that live on the stacks of main
// and the serve functions.
constexpr const char* kHelp = R"(Usage: qm-regsim [options]

Simulates a fiscal cash register for the Quillmark agent. It listens on 127.0.0.1 (or on a pseudo-terminal),
checks the checksum of every frame it receives, answers it, and keeps a journal of the receipts it prints.

The first line on standard output says where it listens:
  listening tcp 127.0.0.1:<port>
  listening pty <path of the terminal to open as the serial port>
Every following line on standard output is a journal line:
  receipt <n> opened | sale "<name>" vat=.. qty=.. price=.. [total=..] | delivery "Dostawa" ...
  receipt <n> number <order number> | note "<label>" "<value>" | total <amount> | closed | cancelled
  drawer opened
Diagnostics go to standard error. SIGINT or SIGTERM ends it.

Options:
  --protocol elzab|postnet  protocol to speak (default elzab)
  --tcp PORT                listen on 127.0.0.1:PORT; 0 picks a free port (the default)
  --pty                     serve on a new pseudo-terminal instead of TCP
  --journal FILE            also append every journal line to FILE
  --status HEX              ELZAB: status bits answered to "st<TAB>" (default 1): 1 fiscal mode, 2 receipt
                            open (also set while one is), 4 paper end, 8 paper near end, 10 error
  --refuse PREFIX[=STATUS]  refuse commands starting with PREFIX with STATUS (default E1)
  --silent PREFIX           never answer commands starting with PREFIX ("" for every command)
  --bad-crc PREFIX          answer commands starting with PREFIX with a wrong checksum
  --split N                 write each reply in N pieces, 40 ms apart
  --delay MS                wait MS milliseconds before each reply
  --close-after N           end a connection when its N-th frame arrives, without answering it
  --help                    show this text

PREFIX takes the escapes \t, \\ and \xNN (\x1d is the ELZAB group separator): --refuse 'LCL\x1dRB=E4'.
Repeat --refuse, --silent and --bad-crc for several prefixes.

ELZAB answers each frame with its id and status SA, or refuses it: E1 (by --refuse), E2 (a receipt is
already open), E3 (no receipt open), E9 (unknown command), CRC (bad checksum). Posnet answers a command with
its name, or with "ERR<TAB>cm<name><TAB>?e<code><TAB>" (codes 2, 3, 9, crc as above).
)";

// The defaults give ELZAB on a free TCP port with no journal file. Register and the sessions keep
// references to behaviour, so the Args in main has to outlive them.
struct Args {
  regsim::Protocol protocol = regsim::Protocol::Elzab;
  bool pty = false;
  int port = 0;
  std::string journal;
  regsim::Behaviour behaviour;
};

// Exits with 2 for a bad command line, where die exits with 1 for a failed system call.
[[noreturn]] void usage(const std::string& why) {
  fmt::print(stderr, "qm-regsim: {}\nRun qm-regsim --help for the options.\n", why);
  std::exit(2);
}

// Turns a typed prefix into raw bytes: LCL\x1dRB becomes LCL, the byte 0x1d, then RB. A lone
// backslash at the very end is kept as it is; an unknown escape ends the program through usage.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both digits must be consumed: in \x1g parsing stops at the g, so p falls short of the end
      // and the escape is refused.
      if (ec != std::errc() || p != s.data() + i + 3) usage(fmt::format("bad escape in {}", s));
      out += static_cast<char>(v);
      i += 2;
    } else if (c == '\\') {
      out += '\\';
    } else {
      usage(fmt::format("bad escape in {}", s));
    }
  }
  return out;
}

// Accepts a whole non-negative number or exits through usage. Empty text, trailing characters and
// values too large for long are refused. In base 16 no 0x is allowed, since parsing 0x10 would
// stop at the x.
long number(std::string_view s, int base, const char* what) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) usage(fmt::format("bad {}: {}", what, s));
  return v;
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view opt = argv[i];
    // Advances i past the value it returns, so the loop does not read that value as the next
    // option. Call it once per option.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage(fmt::format("{} needs a value", opt));
      return argv[++i];
    };
    if (opt == "--help" || opt == "-h") {
      fmt::print("{}", kHelp);
      std::exit(0);
    } else if (opt == "--protocol") {
      auto v = value();
      if (v == "elzab") {
        a.protocol = regsim::Protocol::Elzab;
      } else if (v == "postnet" || v == "posnet") {
        a.protocol = regsim::Protocol::Posnet;
      } else {
        usage(fmt::format("unknown protocol {}", v));
      }
    } else if (opt == "--tcp") {
      a.port = static_cast<int>(number(value(), 10, "port"));
      if (a.port > 65535) usage("bad port");
    } else if (opt == "--pty") {
      a.pty = true;
    } else if (opt == "--journal") {
      a.journal = value();
    } else if (opt == "--status") {
      a.behaviour.status = static_cast<uint32_t>(number(value(), 16, "status"));
    } else if (opt == "--refuse") {
      std::string_view v = value();
      // The last equals sign separates the status, so a prefix that contains one needs an explicit
      // status: a=b=E4 refuses a=b with E4, while a=b refuses a with b. With no sign, substr takes
      // the whole text and the status is E1.
      size_t eq = v.rfind('=');
      std::string status = eq == std::string_view::npos ? "E1" : std::string(v.substr(eq + 1));
      a.behaviour.refuse.emplace_back(unescape(v.substr(0, eq)), status);
    } else if (opt == "--silent") {
      a.behaviour.silent.push_back(unescape(value()));
    } else if (opt == "--bad-crc") {
      a.behaviour.badCRC.push_back(unescape(value()));
    } else if (opt == "--split") {
      a.behaviour.split = static_cast<int>(number(value(), 10, "piece count"));
      if (a.behaviour.split < 1) usage("--split needs at least 1");
    } else if (opt == "--delay") {
      a.behaviour.delay = std::chrono::milliseconds(number(value(), 10, "delay"));
    } else if (opt == "--close-after") {
      a.behaviour.closeAfter = static_cast<int>(number(value(), 10, "frame count"));
    } else {
      usage(fmt::format("unknown option {}", opt));
    }
  }
  return a;
}

// Reads errno when it prints, so call it straight after the failing call, before anything else can
// change errno.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "qm-regsim: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

void announce(const std::string& where) {
  // Written straight to the descriptor, so a program reading standard output through a pipe gets
  // the address at once instead of waiting for a stdio buffer to fill. In TCP mode it runs after
  // listen, so a client may connect as soon as it reads the line.
  std::string line = "listening " + where + "\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) die("write");
}

// Blocks until SIGINT or SIGTERM, or until stopFd becomes readable.
void waitForStop(int sigFd, int stopFd) {
  // A negative stopFd leaves only the signal descriptor in the poll. Only an interrupted poll is
  // retried; other failures return as well, which leads the caller into shutdown.
  pollfd p[2] = {{sigFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (::poll(p, stopFd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
}

int servePty(const Args& a, regsim::Register& reg, int sigFd) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) die("pseudo-terminal");
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) die("ptsname");
  // Holding the terminal open keeps the master readable between the agent's connections, and raw mode
  // keeps the line discipline from echoing or translating bytes before the agent sets its own settings.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) die("open pseudo-terminal");
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);

  auto stream = wire::NewPollStream(master);
  auto run = base::Context::WithCancel(base::Context::Background());
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) die("pipe");
  // The session captures this function's locals by reference, so it must be joined before they go
  // away. The byte it writes when Serve returns wakes waitForStop, so the end of the session also
  // ends the program, not only a signal.
  std::thread session([&] {
    regsim::Serve(run.ctx, a.protocol, *stream, reg, a.behaviour);
    char b = 1;
    (void)!::write(stop[1], &b, 1);
  });
  announce(fmt::format("pty {}", name));
  waitForStop(sigFd, stop[0]);
  // Cancelling comes before the join, which would otherwise wait on a session that has no reason
  // to stop. The terminal side stays open until the session is gone.
  run.cancel();
  (void)stream->Close();
  session.join();
  ::close(slave);
  return 0;
}

int serveTCP(const Args& a, regsim::Register& reg, int sigFd) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) die("socket");
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(a.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die(fmt::format("bind 127.0.0.1:{}", a.port));
  if (::listen(lfd, 16) != 0) die("listen");
  // With port 0 the kernel picks the port during bind; reading the address back gives the number
  // to announce.
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  announce(fmt::format("tcp 127.0.0.1:{}", ntohs(sa.sin_port)));

  // The stream is shared because both the session thread and the shutdown below close it. The flag
  // is shared so that the thread can set it without touching the list entry.
  struct Session {
    std::shared_ptr<wire::Stream> stream;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::list<Session> sessions;
  auto run = base::Context::WithCancel(base::Context::Background());
  pollfd p[2] = {{lfd, POLLIN, 0}, {sigFd, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    // Checked before accept, so a connection that arrives together with a signal is not started.
    if (p[1].revents != 0) break;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections that have ended are joined here, so threads do not pile up over a long demo.
    sessions.remove_if([](Session& s) {
      // The flag is the last thing a session sets, so this join hardly waits. Sessions still
      // running stay in the list.
      if (!s.done->load()) return false;
      s.thread.join();
      return true;
    });
    Session& s = sessions.emplace_back();
    s.stream = wire::NewSocketStream(fd);
    // Context, stream and flag are captured by copy and do not depend on the list entry. Only a
    // and reg are references, and they stay valid because each thread is joined before this
    // function returns.
    s.thread = std::thread([&a, &reg, ctx = run.ctx, stream = s.stream, done = s.done] {
      regsim::Serve(ctx, a.protocol, *stream, reg, a.behaviour);
      (void)stream->Close();
      done->store(true);
    });
  }
  run.cancel();
  for (auto& s : sessions) {
    (void)s.stream->Close();
    s.thread.join();
  }
  ::close(lfd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // Signals arrive through a descriptor, so the threads started later never see them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) die("sigmask");
  // A signalfd delivers only signals that are blocked; without the mask above, SIGINT would still
  // kill the process by its default action.
  int sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd < 0) die("signalfd");

  int journalFd = -1;
  if (!a.journal.empty()) {
    // Append mode keeps the lines of earlier runs and puts each write at the current end of the
    // file.
    journalFd = ::open(a.journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journalFd < 0) die(fmt::format("open journal {}", a.journal));
  }
  // The journal is built before the register, which holds a reference to it, and so is destroyed
  // after it.
  regsim::Journal journal(journalFd);
  regsim::Register reg(journal, a.behaviour);
  int rc = a.pty ? servePty(a, reg, sigFd) : serveTCP(a, reg, sigFd);
  // Closed only after the serve function has joined its sessions, since they write to this
  // descriptor through the journal.
  if (journalFd >= 0) ::close(journalFd);
  return rc;
}
