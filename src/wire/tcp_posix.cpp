#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire/fdstream.h"
#include "wire/posix_util.h"
#include "wire/wait.h"
#include "wire/wire.h"

namespace qm::wire {

std::string DialAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

using base::Clock;

const base::Error& ErrTimeout() {
  static const base::Error e("i/o timeout");
  return e;
}

// Each address gets an equal share of the time left, but no less than this, as a browser or Go would do.
constexpr auto kMinAttempt = std::chrono::seconds(2);

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) ::freeaddrinfo(head);
  }
};

base::Error lookupError(std::string_view host, int rc, int err) {
  return base::Error(fmt::format("lookup {}: {}", host, rc == EAI_SYSTEM ? std::strerror(err) : gai_strerror(rc)));
}

base::Result<void> resolve(const base::Context& ctx, const std::string& host, const std::string& port,
                           Clock::time_point deadline, AddrList* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &out->head) == 0) return {};

  struct Answer {
    int rc = 0, err = 0;
    addrinfo* res = nullptr;
  };
  auto answer = RunDetached<Answer>(
      ctx, deadline,
      [host, port] {
        addrinfo h{};
        h.ai_family = AF_UNSPEC;
        h.ai_socktype = SOCK_STREAM;
        h.ai_flags = AI_NUMERICSERV;
        Answer a;
        a.rc = ::getaddrinfo(host.c_str(), port.c_str(), &h, &a.res);
        a.err = errno;
        return a;
      },
      [](Answer& a) {
        if (a.res) ::freeaddrinfo(a.res);
      });
  if (!answer) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(ErrTimeout());
  }
  if (answer->rc != 0) return base::Fail(lookupError(host, answer->rc, answer->err));
  out->head = answer->res;
  return {};
}

// One non-blocking connect, waited for in poll() next to the wake-up pipe that the Context's end signals.
base::Result<int> connectOne(const addrinfo* ai, int wakeFd, Clock::time_point deadline,
                             const base::Context& ctx) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return base::Fail(posix::Errno("socket", errno));
  auto fail = [fd](base::Error e) {
    ::close(fd);
    return base::Fail(std::move(e));
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(posix::Errno("connect", errno));
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(ErrTimeout());
      int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(posix::Errno("poll", errno));
      if (p[1].revents != 0) return fail(ctx.Err().value_or(base::Canceled()));
      if (p[0].revents != 0) break;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return fail(posix::Errno("getsockopt", errno));
    if (soErr != 0) return fail(posix::Errno("connect", soErr));
  }
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // Commands are small frames answered one at a time: send each at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

base::Result<std::shared_ptr<Stream>> dial(const base::Context& ctx, std::string_view host, int port,
                                           Clock::time_point deadline) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  if (port < 0 || port > 65535) return base::Failf("invalid port {}", port);

  AddrList addrs;
  auto r = resolve(ctx, std::string(host), std::to_string(port), deadline, &addrs);
  if (!r) return base::Fail(r.error());

  posix::Waker wake;
  if (!wake.Ok()) return base::Fail(posix::Errno("pipe", wake.Errno()));
  base::Registration reg = ctx.OnDone([&wake] { wake.Signal(); });
  if (ctx.Done()) wake.Signal();

  int count = 0;
  for (const addrinfo* ai = addrs.head; ai; ai = ai->ai_next) ++count;
  std::optional<base::Error> first;
  for (const addrinfo* ai = addrs.head; ai; ai = ai->ai_next, --count) {
    auto now = Clock::now();
    if (now >= deadline) break;
    auto share = std::max<Clock::duration>((deadline - now) / count, kMinAttempt);
    auto fd = connectOne(ai, wake.Fd(), std::min(deadline, now + share), ctx);
    if (fd) return NewSocketStream(*fd);
    if (!first) first = fd.error();
    if (ctx.Done()) return base::Fail(*ctx.Err());
  }
  // Without an error of its own, the time ran out before an address could be tried.
  return base::Fail(first.value_or(ErrTimeout()));
}

}  // namespace

base::Result<std::shared_ptr<Stream>> DialTCP(const base::Context& ctx, std::string_view host, int port,
                                              std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = DefaultDialTimeout;
  auto s = dial(ctx, host, port, Clock::now() + timeout);
  if (!s) return base::Fail(base::Error::Wrapf(s.error(), "wire: dial {}", DialAddress(host, port)));
  return s;
}

}  // namespace qm::wire
