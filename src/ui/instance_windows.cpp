// One agent per settings folder on Windows: the lock file is held open without sharing, so the kernel
// releases it when the process ends however it ends. A second launch reaches the first through a named pipe
// whose name comes from the user and the folder; only that user may open it, never from another computer,
// and the second launch talks only to a pipe that user owns.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/win.h"
#include "ui/instance.h"

namespace qm::ui {

namespace {

namespace win = base::win;

constexpr std::string_view kShow = "show\n";
constexpr std::string_view kOK = "ok\n";
constexpr DWORD kPeerMillis = 2000;  // a peer that says nothing for this long is dropped
constexpr DWORD kPipeBuffer = 512;

// The SID of the user this process runs as.
struct UserSid {
  std::vector<BYTE> token;  // TOKEN_USER and the SID it points into
  PSID Sid() const { return reinterpret_cast<const TOKEN_USER*>(token.data())->User.Sid; }
};

base::Result<UserSid> CurrentUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return base::Fail(win::SysError("OpenProcessToken", ::GetLastError()));
  }
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  UserSid u{std::vector<BYTE>(size)};
  if (!::GetTokenInformation(token.Get(), TokenUser, u.token.data(), size, &size)) {
    return base::Fail(win::SysError("GetTokenInformation", ::GetLastError()));
  }
  return u;
}

// \\.\pipe\quillmark-<user SID>-<FNV-1a of the folder's full path in lower case>: pipe names are shared by
// every session on the computer, and one folder may be written in different letter cases.
base::Result<std::wstring> PipeName(const std::string& dir, const UserSid& user) {
  std::wstring wdir = win::Widen(dir);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFullPathNameW(wdir.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return base::Fail(win::PathError("resolve", dir, ::GetLastError()));
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  std::replace(full.begin(), full.end(), L'/', L'\\');
  if (!full.empty()) {
    int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.c_str(), static_cast<int>(full.size()),
                            full.data(), static_cast<int>(full.size()), nullptr, nullptr, 0);
    if (n == 0) return base::Fail(win::SysError("LCMapStringEx", ::GetLastError()));
  }
  uint64_t h = 14695981039346656037ull;
  std::string bytes = win::Narrow(full);
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  LPWSTR sid = nullptr;
  if (!::ConvertSidToStringSidW(user.Sid(), &sid)) return base::Fail(win::SysError("ConvertSidToStringSid", ::GetLastError()));
  std::wstring name = L"\\\\.\\pipe\\quillmark-" + std::wstring(sid) + L"-" + win::Widen(fmt::format("{:016x}", h));
  ::LocalFree(sid);
  return name;
}

// Owned by the user, who alone may use it.
class UserOnly {
 public:
  base::Result<void> Init(const UserSid& user) {
    DWORD sidLen = ::GetLengthSid(user.Sid());
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sidLen);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user.Sid()) ||
        !::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&sd_, user.Sid(), FALSE) || !::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE)) {
      return base::Fail(win::SysError("pipe security", ::GetLastError()));
    }
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
    return {};
  }
  SECURITY_ATTRIBUTES* Attributes() { return &sa_; }

 private:
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

// Waits for an overlapped operation on h, for stop (null: none) or for `millis`; cancels it unless it
// finished. The bytes moved, or nothing.
std::optional<DWORD> Finish(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD millis) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  HANDLE waits[2] = {ov.hEvent, stop};
  DWORD w = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, millis);
  DWORD n = 0;
  if (w != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
  // Waits for the cancel too: ov must outlive the operation.
  if (!::GetOverlappedResult(h, &ov, &n, TRUE)) return std::nullopt;
  return n;
}

std::optional<DWORD> Write(HANDLE h, std::string_view data, HANDLE ioEvent, HANDLE stop, DWORD millis) {
  OVERLAPPED ov{};
  ov.hEvent = ioEvent;
  BOOL ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov);
  return Finish(h, ov, ok, stop, millis);
}

// Up to the first line feed (or `max` bytes); empty when the peer says nothing in time or stop is set.
std::string ReadLine(HANDLE h, size_t max, HANDLE ioEvent, HANDLE stop, DWORD millis) {
  std::string line;
  char c = 0;
  while (line.size() < max) {
    OVERLAPPED ov{};
    ov.hEvent = ioEvent;
    BOOL ok = ::ReadFile(h, &c, 1, nullptr, &ov);
    auto n = Finish(h, ov, ok, stop, millis);
    if (!n || *n != 1) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

base::Result<win::Handle> NewPipe(const std::wstring& name, UserOnly& security, bool first) {
  DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  win::Handle h(::CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.Attributes()));
  if (!h.Valid()) return base::Fail(win::SysError("create the agent's pipe", ::GetLastError()));
  return h;
}

class WindowsInstance final : public Instance {
 public:
  WindowsInstance(win::Handle lock, std::wstring name, std::unique_ptr<UserOnly> security, win::Handle pipe,
                  win::Handle stop, win::Handle io)
      : lock_(std::move(lock)),
        name_(std::move(name)),
        security_(std::move(security)),
        pipe_(std::move(pipe)),
        stop_(std::move(stop)),
        io_(std::move(io)) {}

  ~WindowsInstance() override {
    ::SetEvent(stop_.Get());
    if (thread_.joinable()) thread_.join();
  }

  base::Result<void> Serve(std::function<void()> onShow) override {
    if (thread_.joinable()) return base::Fail("already serving");
    thread_ = std::thread([this, onShow = std::move(onShow)] { Loop(onShow); });
    return {};
  }

 private:
  void Loop(const std::function<void()>& onShow) {
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = io_.Get();
      BOOL ok = ::ConnectNamedPipe(pipe_.Get(), &ov);
      // A client that came before the call is connected already.
      if (!ok && ::GetLastError() == ERROR_PIPE_CONNECTED) ok = TRUE;
      if (!ok && !Finish(pipe_.Get(), ov, ok, stop_.Get(), INFINITE)) {
        if (::WaitForSingleObject(stop_.Get(), 0) == WAIT_OBJECT_0) return;
      }
      // The next instance exists before this one closes, so the name never lapses for another to take.
      auto next = NewPipe(name_, *security_, false);
      if (!next) return;
      win::Handle peer = std::exchange(pipe_, std::move(*next));
      if (ReadLine(peer.Get(), 64, io_.Get(), stop_.Get(), kPeerMillis) != kShow) continue;
      if (!Write(peer.Get(), kOK, io_.Get(), stop_.Get(), kPeerMillis)) continue;
      // The peer closes once it has read the answer; closing first could drop the answer.
      ReadLine(peer.Get(), 1, io_.Get(), stop_.Get(), kPeerMillis);
      peer.Reset();
      onShow();
    }
  }

  win::Handle lock_;
  std::wstring name_;
  std::unique_ptr<UserOnly> security_;
  win::Handle pipe_;  // the instance waiting for the next client
  win::Handle stop_;
  win::Handle io_;
  std::thread thread_;
};

std::string Join(const std::string& dir, std::string_view name) {
  return dir.empty() || dir.back() == '\\' || dir.back() == '/' ? dir + std::string(name) : dir + "\\" + std::string(name);
}

}  // namespace

base::Result<std::unique_ptr<Instance>> Claim(const std::string& dir) {
  std::string path = Join(dir, kLockFile);
  win::Handle lock(::CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!lock.Valid()) {
    DWORD err = ::GetLastError();
    // Another agent holds it.
    if (err == ERROR_SHARING_VIOLATION) return std::unique_ptr<Instance>();
    return base::Fail(win::PathError("open", path, err));
  }
  auto user = CurrentUser();
  if (!user) return base::Fail(user.error());
  auto name = PipeName(dir, *user);
  if (!name) return base::Fail(name.error());
  auto security = std::make_unique<UserOnly>();
  if (auto r = security->Init(*user); !r) return base::Fail(r.error());
  // Made now, so that a second launch that comes before Serve waits for it.
  auto pipe = NewPipe(*name, *security, true);
  if (!pipe) return base::Fail(pipe.error());
  win::Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  win::Handle io(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.Valid() || !io.Valid()) return base::Fail(win::SysError("CreateEvent", ::GetLastError()));
  return std::unique_ptr<Instance>(std::make_unique<WindowsInstance>(std::move(lock), std::move(*name), std::move(security),
                                                                     std::move(*pipe), std::move(stop), std::move(io)));
}

base::Result<void> AskToShow(const base::Context& ctx, const std::string& dir) {
  auto user = CurrentUser();
  if (!user) return base::Fail(user.error());
  auto name = PipeName(dir, *user);
  if (!name) return base::Fail(name.error());
  win::Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  win::Handle io(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done.Valid() || !io.Valid()) return base::Fail(win::SysError("CreateEvent", ::GetLastError()));
  HANDLE doneRaw = done.Get();
  base::Registration reg = ctx.OnDone([doneRaw] { ::SetEvent(doneRaw); });
  if (auto err = ctx.Err()) return base::Fail(*err);

  win::Handle pipe;
  for (;;) {
    // Identification only: a pipe's server may learn who asks, never act as this user.
    pipe.Reset(::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.Valid()) break;
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return base::Fail(win::SysError("open the agent's pipe", err));
    // Every instance is taken for a moment: wait for a free one, up to the deadline.
    DWORD millis = NMPWAIT_WAIT_FOREVER;
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now()).count();
      millis = static_cast<DWORD>(std::max<int64_t>(left, 1));
    }
    if (!::WaitNamedPipeW(name->c_str(), millis) || ctx.Done()) {
      if (auto e = ctx.Err()) return base::Fail(*e);
      return base::Fail(win::SysError("wait for the agent's pipe", ::GetLastError()));
    }
  }
  // Only an agent of this user may receive the request.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(pipe.Get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                               nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::Fail(win::SysError("read the agent's pipe owner", rc));
  bool ours = ::EqualSid(owner, user->Sid());
  ::LocalFree(sd);
  if (!ours) return base::Fail("the agent's pipe belongs to another user");
  // This launch is what the user just started, so it may come to the front: the running agent may take that
  // over for its window.
  if (ULONG pid = 0; ::GetNamedPipeServerProcessId(pipe.Get(), &pid)) ::AllowSetForegroundWindow(pid);

  if (!Write(pipe.Get(), kShow, io.Get(), doneRaw, INFINITE)) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    return base::Fail(win::SysError("write to the agent's pipe", ::GetLastError()));
  }
  std::string reply = ReadLine(pipe.Get(), 16, io.Get(), doneRaw, INFINITE);
  reg.Reset();
  if (auto e = ctx.Err()) return base::Fail(*e);
  if (reply != kOK) return base::Fail("the running agent did not take the request");
  return {};
}

}  // namespace qm::ui
