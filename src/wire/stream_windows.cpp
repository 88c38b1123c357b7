#include <algorithm>

#include "wire/overlapped_windows.h"

namespace qm::wire {

const base::Error& ErrClosed() {
  static const base::Error e("wire: stream closed");
  return e;
}

const base::Error& ErrEOF() {
  static const base::Error e("EOF");
  return e;
}

namespace win {

OverlappedStream::OverlappedStream(HANDLE h) : h_(h), closing_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

OverlappedStream::~OverlappedStream() = default;

bool OverlappedStream::Enter() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void OverlappedStream::Leave() {
  std::lock_guard<std::mutex> g(mu_);
  if (--active_ == 0) idle_.notify_all();
}

base::Result<DWORD> OverlappedStream::Run(Op op, char* buf, DWORD len) {
  if (!Enter()) return base::Fail(ErrClosed());
  struct Leaver {
    OverlappedStream* s;
    ~Leaver() { s->Leave(); }
  } leaver{this};
  base::win::Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done.Valid()) return base::Fail(base::win::SysError("CreateEvent", ::GetLastError()));
  OVERLAPPED ov{};
  ov.hEvent = done.Get();
  bool started = op == Op::Read ? StartRead(buf, len, &ov) : StartWrite(buf, len, &ov);
  std::string_view name = op == Op::Read ? ReadOp() : WriteOp();
  if (!started) {
    DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) return base::Fail(base::win::SysError(name, err));
    HANDLE waits[2] = {done.Get(), closing_.Get()};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) ::CancelIoEx(h_, &ov);
  }
  DWORD n = 0;
  // Waits for the operation to finish, canceled or not: its buffer and OVERLAPPED live on this stack.
  if (!::GetOverlappedResult(h_, &ov, &n, TRUE)) {
    DWORD err = ::GetLastError();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return base::Fail(ErrClosed());
    }
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return base::Fail(ErrEOF());
    return base::Fail(base::win::SysError(name, err));
  }
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ && n == 0) return base::Fail(ErrClosed());
  return n;
}

base::Result<size_t> OverlappedStream::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    auto n = Run(Op::Read, buf.data(), static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30)));
    if (!n) return base::Fail(n.error());
    if (*n > 0) return size_t{*n};
    if (ZeroReadIsEOF()) return base::Fail(ErrEOF());
  }
}

base::Result<void> OverlappedStream::Write(std::string_view data) {
  while (!data.empty()) {
    auto n = Run(Op::Write, const_cast<char*>(data.data()), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)));
    if (!n) return base::Fail(n.error());
    data.remove_prefix(*n);
  }
  return {};
}

base::Result<void> OverlappedStream::Close() {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) return {};
  closed_ = true;
  ::SetEvent(closing_.Get());
  idle_.wait(lk, [&] { return active_ == 0; });
  lk.unlock();
  if (DWORD err = CloseHandleNow(); err != 0) return base::Fail(base::win::SysError("close", err));
  return {};
}

}  // namespace win

}  // namespace qm::wire
