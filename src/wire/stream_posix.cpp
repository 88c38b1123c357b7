#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "wire/fdstream.h"
#include "wire/posix_util.h"
#include "wire/serial_posix.h"

namespace qm::wire {

const base::Error& ErrClosed() {
  static const base::Error e("wire: stream closed");
  return e;
}

const base::Error& ErrEOF() {
  static const base::Error e("EOF");
  return e;
}

namespace posix {

base::Error Errno(std::string_view op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error(std::string(op) + ": " + text);
}

Waker::Waker() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    rd_ = p[0];
    wr_ = p[1];
  } else {
    err_ = errno;
  }
}

Waker::~Waker() {
  if (rd_ >= 0) ::close(rd_);
  if (wr_ >= 0) ::close(wr_);
}

void Waker::Signal() {
  // Never read back: once readable, the pipe stays readable.
  char b = 1;
  while (::write(wr_, &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace posix

namespace {

// Counts the Reads and Writes in progress so that Close can wait for them to leave before the descriptor is
// closed and its number perhaps reused.
class Gate {
 public:
  // False once closed.
  bool Enter() {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  // True when the stream was closed meanwhile.
  bool Leave() {
    std::lock_guard<std::mutex> g(mu_);
    if (--active_ == 0) idle_.notify_all();
    return closed_;
  }
  // True for the first caller only.
  bool BeginClose() {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    closed_ = true;
    return true;
  }
  void WaitIdle() {
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [&] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
};

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (!gate_.Enter()) return base::Fail(ErrClosed());
    ssize_t n;
    do {
      n = ::recv(fd_, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    if (gate_.Leave()) return base::Fail(ErrClosed());
    if (n == 0) return base::Fail(ErrEOF());
    if (n < 0) return base::Fail(posix::Errno("read", err));
    return static_cast<size_t>(n);
  }

  base::Result<void> Write(std::string_view data) override {
    if (!gate_.Enter()) return base::Fail(ErrClosed());
    int err = 0;
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    // A write that went out whole succeeded, even if Close came meanwhile.
    if (gate_.Leave() && err != 0) return base::Fail(ErrClosed());
    if (err != 0) return base::Fail(posix::Errno("write", err));
    return {};
  }

  base::Result<void> Close() override {
    if (!gate_.BeginClose()) return {};
    // Wakes a blocked recv or send in another thread; a peer that has already gone gives ENOTCONN, harmless.
    ::shutdown(fd_, SHUT_RDWR);
    gate_.WaitIdle();
    if (::close(fd_) != 0 && errno != EINTR) return base::Fail(posix::Errno("close", errno));
    return {};
  }

 private:
  int fd_;
  Gate gate_;
};

class PollStream final : public Stream {
 public:
  PollStream(int fd, bool exclusiveTTY) : fd_(fd), exclusiveTTY_(exclusiveTTY) {
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  }
  ~PollStream() override { (void)Close(); }

  // Without its wake-up pipe, Close could not end a blocked Read.
  bool CanWake() const { return wake_.Ok(); }
  int WakeError() const { return wake_.Errno(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (!gate_.Enter()) return base::Fail(ErrClosed());
    base::Result<size_t> r = doRead(buf);
    if (gate_.Leave()) return base::Fail(ErrClosed());
    return r;
  }

  base::Result<void> Write(std::string_view data) override {
    if (!gate_.Enter()) return base::Fail(ErrClosed());
    base::Result<void> r = doWrite(data);
    // A write that went out whole succeeded, even if Close came meanwhile.
    if (gate_.Leave() && !r) return base::Fail(ErrClosed());
    return r;
  }

  base::Result<void> Close() override {
    if (!gate_.BeginClose()) return {};
    wake_.Signal();
    gate_.WaitIdle();
    // Exclusive mode lives on the terminal, not on this descriptor: lift it so that the next open succeeds
    // even when someone else keeps the terminal open.
    if (exclusiveTTY_) ::ioctl(fd_, TIOCNXCL);
    if (::close(fd_) != 0 && errno != EINTR) return base::Fail(posix::Errno("close", errno));
    return {};
  }

 private:
  // Waits until fd_ is ready for events or the stream is closed; false when closed.
  base::Result<bool> waitReady(short events) {
    pollfd p[2] = {{fd_, events, 0}, {wake_.Fd(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(posix::Errno("poll", errno));
      }
      if (p[1].revents != 0) return false;
      if (p[0].revents & POLLNVAL) return base::Fail(posix::Errno("poll", EBADF));
      // Errors and hang-ups are reported by the read or write that follows.
      if (p[0].revents != 0) return true;
    }
  }

  base::Result<size_t> doRead(std::span<char> buf) {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(ErrEOF());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(posix::Errno("read", errno));
      auto ready = waitReady(POLLIN);
      if (!ready) return base::Fail(ready.error());
      if (!*ready) return base::Fail(ErrClosed());
    }
  }

  base::Result<void> doWrite(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(posix::Errno("write", errno));
      auto ready = waitReady(POLLOUT);
      if (!ready) return base::Fail(ready.error());
      if (!*ready) return base::Fail(ErrClosed());
    }
    return {};
  }

  int fd_;
  bool exclusiveTTY_;
  posix::Waker wake_;
  Gate gate_;
};

}  // namespace

std::shared_ptr<Stream> NewSocketStream(int fd) { return std::make_shared<SocketStream>(fd); }

std::shared_ptr<Stream> NewPollStream(int fd) { return std::make_shared<PollStream>(fd, false); }

namespace posix {

base::Result<std::shared_ptr<Stream>> NewTTYStream(int fd) {
  auto s = std::make_shared<PollStream>(fd, true);
  if (!s->CanWake()) return base::Fail(Errno("pipe", s->WakeError()));
  return s;
}

}  // namespace posix

}  // namespace qm::wire
