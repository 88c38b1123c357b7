/*
 * Claim locks the lock file, listens on the socket and hands both, with a wake pipe, to a
 * LinuxInstance. Serve starts one thread that polls socket and pipe, takes one peer at a time and
 * calls onShow once it has answered; the destructor ends that thread through the pipe. AskToShow
 * is the other side: it connects, sends a line and waits for the answer. Connections made between
 * Claim and Serve wait in the listen queue.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/osfile.h"
#include "ui/instance.h"

namespace qm::ui {

namespace {

// The line feed is part of the message: ReadLine stops at it and the whole line is compared, so a
// cut-off "show" does not match.
constexpr std::string_view kShow = "show\n";
constexpr std::string_view kOK = "ok\n";
constexpr int kPeerReadMillis = 2000;  // a peer that says nothing for this long is dropped

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The socket's address. A folder path too long for sun_path is reached through the folder's descriptor.
struct Address {
  sockaddr_un sa{};
  // Keeps the folder open while sa names it by descriptor number, so the Address must outlive the
  // bind or connect that uses it.
  Fd dirFd;
};

base::Result<Address> SocketAddress(const std::string& dir) {
  Address a;
  a.sa.sun_family = AF_UNIX;
  std::string path = (std::filesystem::path(dir) / kSocketFile).string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes is used
  // directly and one of 108 goes through /proc.
  if (path.size() >= sizeof(a.sa.sun_path)) {
    a.dirFd = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (a.dirFd.fd < 0) return base::Fail(base::PathError("open", dir, errno));
    path = fmt::format("/proc/self/fd/{}/{}", a.dirFd.fd, kSocketFile);
  }
  std::memcpy(a.sa.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Reads up to the first line feed (or `max` bytes); empty when the peer says nothing in time.
std::string ReadLine(int fd, size_t max, int timeoutMillis) {
  std::string line;
  char c = 0;
  while (line.size() < max) {
    // The timeout restarts with each byte, and -1 waits without limit. A timeout, an error or the
    // peer's close returns what came so far.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMillis) <= 0) break;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

class LinuxInstance final : public Instance {
 public:
  LinuxInstance(Fd lock, Fd listen, std::string socketPath, Fd wakeRead, Fd wakeWrite)
      : lock_(std::move(lock)),
        listen_(std::move(listen)),
        socketPath_(std::move(socketPath)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)) {}

  ~LinuxInstance() override {
    // The byte makes the wake pipe readable, which ends Loop. join waits for an onShow in
    // progress, so the instance must not be destroyed from inside onShow.
    if (thread_.joinable()) {
      char c = 0;
      (void)!::write(wakeWrite_.fd, &c, 1);
      thread_.join();
    }
    // Removed while the lock is still held, so it is never a newer agent's socket.
    ::unlink(socketPath_.c_str());
  }

  base::Result<void> Serve(std::function<void()> onShow) override {
    if (thread_.joinable()) return base::Fail("already serving");
    thread_ = std::thread([this, onShow = std::move(onShow)] { Loop(onShow); });
    return {};
  }

 private:
  void Loop(const std::function<void()>& onShow) {
    for (;;) {
      pollfd p[2] = {{listen_.fd, POLLIN, 0}, {wakeRead_.fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      Fd peer(::accept4(listen_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.fd < 0) continue;
      // Only this user's processes may ask; the folder and the socket's mode say so too.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(peer.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      if (ReadLine(peer.fd, 64, kPeerReadMillis) != kShow) continue;
      (void)!::write(peer.fd, kOK.data(), kOK.size());
      // The peer is let go before onShow, so its answer means the request was taken, not that the
      // window is up.
      peer.reset();
      onShow();
    }
  }

  // Members are destroyed in reverse order, so the lock, declared first, is released last.
  Fd lock_;
  Fd listen_;
  std::string socketPath_;
  Fd wakeRead_, wakeWrite_;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Instance>> Claim(const std::string& dir) {
  std::string lockPath = (std::filesystem::path(dir) / kLockFile).string();
  // The lock belongs to the open file, not to the file's existence, so the file may stay behind.
  // O_CLOEXEC keeps a started program from inheriting the descriptor and holding the lock on.
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return base::Fail(base::PathError("open", lockPath, errno));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<Instance>();
    return base::Fail(base::PathError("lock", lockPath, errno));
  }

  std::string socketPath = (std::filesystem::path(dir) / kSocketFile).string();
  auto addr = SocketAddress(dir);
  if (!addr) return base::Fail(addr.error());
  // What is left there belongs to an agent that ended: we hold the lock.
  ::unlink(socketPath.c_str());
  Fd listen(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listen.fd < 0) return base::Failf("socket: {}", base::ErrnoText(errno));
  if (::bind(listen.fd, reinterpret_cast<const sockaddr*>(&addr->sa), sizeof addr->sa) != 0) {
    return base::Fail(base::PathError("bind", socketPath, errno));
  }
  // Done before listen, as connections are refused until then: no peer gets in under the mode bind
  // gave.
  if (::chmod(socketPath.c_str(), 0600) != 0) return base::Fail(base::PathError("chmod", socketPath, errno));
  if (::listen(listen.fd, 16) != 0) return base::Fail(base::PathError("listen", socketPath, errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return base::Failf("pipe: {}", base::ErrnoText(errno));
  return std::unique_ptr<Instance>(
      new LinuxInstance(std::move(lock), std::move(listen), std::move(socketPath), Fd(wake[0]), Fd(wake[1])));
}

base::Result<void> AskToShow(const base::Context& ctx, const std::string& dir) {
  auto addr = SocketAddress(dir);
  if (!addr) return base::Fail(addr.error());
  std::string socketPath = (std::filesystem::path(dir) / kSocketFile).string();
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return base::Failf("socket: {}", base::ErrnoText(errno));
  // Cancelling ctx shuts the socket, which ends every wait below.
  int fd = s.fd;
  base::Registration reg = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr->sa), sizeof addr->sa) != 0) {
    return base::Fail(base::PathError("connect", socketPath, errno));
  }
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
  // process.
  if (::send(s.fd, kShow.data(), kShow.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kShow.size())) {
    return base::Fail(base::PathError("write", socketPath, errno));
  }
  std::string reply = ReadLine(s.fd, 16, -1);
  reg.Reset();
  // A cancelled wait ends as an empty or short reply, so ctx is asked first to report the
  // cancellation as such.
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (reply != kOK) return base::Failf("the running agent did not take the request");
  return {};
}

}  // namespace qm::ui
