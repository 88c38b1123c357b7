#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/win.h"
// After windows.h, which it needs.
#include <objbase.h>
#include <shellapi.h>

#include "config/config.h"
#include "ui/browser_windows.h"

namespace qm::ui {

namespace {

namespace win = base::win;

constexpr wchar_t kAppPaths[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// The app window's profile, in the settings folder: its own cookies and history, apart from the user's.
constexpr std::string_view kProfileFolder = "browser-profile";

bool IsFile(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program an App Paths key names (its default value), when that file exists.
std::wstring FromAppPaths(HKEY root, const wchar_t* exe) {
  std::wstring key = std::wstring(kAppPaths) + exe;
  DWORD size = 0;
  if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) return {};
  std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(v.size() * sizeof(wchar_t));
  if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, v.data(), &size) != ERROR_SUCCESS) return {};
  v.resize(::wcsnlen(v.c_str(), v.size()));
  // Some installers write the path in quotes.
  if (v.size() >= 2 && v.front() == L'"' && v.back() == L'"') v = v.substr(1, v.size() - 2);
  return IsFile(v) ? v : std::wstring();
}

std::wstring Find(const wchar_t* exe, std::initializer_list<std::pair<const char*, const wchar_t*>> folders) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    if (std::wstring p = FromAppPaths(root, exe); !p.empty()) return p;
  }
  for (const auto& [var, sub] : folders) {
    std::string base = win::Getenv(var);
    if (base.empty()) continue;
    std::wstring p = win::Widen(base) + sub;
    if (IsFile(p)) return p;
  }
  return {};
}

// The top-level windows of a process that the user can see.
std::vector<HWND> VisibleWindows(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } s{pid, {}};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        if (owner == s->pid && ::IsWindowVisible(w) && ::GetWindow(w, GW_OWNER) == nullptr) s->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

void MessageBoxText(const std::string& text) {
  ::MessageBoxW(nullptr, win::Widen(text).c_str(), L"Quillmark", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

bool OpenWithDefaultBrowser(const std::string& url) {
  // The handler of the address may be a shell extension, which needs COM on the calling thread.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", win::Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  return rc > 32;
}

class BrowserWindow final : public Window {
 public:
  explicit BrowserWindow(BrowserWindowOptions o) : o_(std::move(o)) {
    if (!o_.TellUser) o_.TellUser = MessageBoxText;
    if (!o_.OpenURL) o_.OpenURL = OpenWithDefaultBrowser;
  }

  // The page cannot work without its agent: the app windows are asked to close.
  ~BrowserWindow() override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      closing_ = true;
      for (auto& p : running_) {
        for (HWND w : VisibleWindows(::GetProcessId(p.Get()))) ::PostMessageW(w, WM_CLOSE, 0, 0);
      }
      if (boxUp_) {
        cv_.wait(lk, [&] { return boxThread_ != 0 || !boxUp_; });
        // A message box's own loop ends on WM_QUIT.
        if (boxUp_) ::PostThreadMessageW(boxThread_, WM_QUIT, 0, 0);
      }
    }
    if (box_.joinable()) box_.join();
  }

  void Show() override {
    std::lock_guard<std::mutex> g(mu_);
    if (closing_ || BringForward()) return;
    std::string url = o_.TicketURL();
    if (!o_.Browser.empty() && Launch(url)) return;
    if (o_.OpenURL(url)) {
      o_.Log.Info("window opened in the default browser");
      return;
    }
    o_.Log.Warn("cannot show the window", {{"error", "no web browser found"}});
    Tell(std::string(kNoBrowserText));
  }

 private:
  // Under mu_. An app window of a browser the agent started and that still runs comes forward.
  bool BringForward() {
    std::erase_if(running_, [](const win::Handle& p) { return ::WaitForSingleObject(p.Get(), 0) != WAIT_TIMEOUT; });
    for (auto& p : running_) {
      auto windows = VisibleWindows(::GetProcessId(p.Get()));
      if (windows.empty()) continue;
      if (::IsIconic(windows.front())) ::ShowWindow(windows.front(), SW_RESTORE);
      ::SetForegroundWindow(windows.front());
      return true;
    }
    return false;
  }

  // Under mu_.
  bool Launch(const std::string& url) {
    std::wstring browser = win::Widen(o_.Browser);
    std::wstring cmd = win::QuoteArg(browser) + L" " + win::QuoteArg(L"--app=" + win::Widen(url)) + L" " +
                       win::QuoteArg(L"--user-data-dir=" + win::Widen(o_.Profile)) +
                       L" --no-first-run --no-default-browser-check";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Nothing is inherited: not the settings lock, not the page server's sockets.
    if (!::CreateProcessW(browser.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      o_.Log.Warn("cannot show the window", {{"program", o_.Browser}, {"error", win::ErrorText(::GetLastError())}});
      return false;
    }
    ::CloseHandle(pi.hThread);
    running_.emplace_back(pi.hProcess);
    o_.Log.Info("window started", {{"pid", static_cast<int64_t>(pi.dwProcessId)}, {"program", o_.Browser}});
    return true;
  }

  // Under mu_. One box at a time, on a thread of its own, so that no caller waits for the user.
  void Tell(std::string text) {
    if (boxUp_) return;
    if (box_.joinable()) box_.join();  // the last box's thread, done
    boxUp_ = true;
    boxThread_ = 0;
    box_ = std::thread([this, text = std::move(text)] {
      MSG m;
      ::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // the queue that a WM_QUIT is posted to
      {
        std::lock_guard<std::mutex> g(mu_);
        boxThread_ = ::GetCurrentThreadId();
        cv_.notify_all();
      }
      o_.TellUser(text);
      std::lock_guard<std::mutex> g(mu_);
      boxUp_ = false;
      cv_.notify_all();
    });
  }

  BrowserWindowOptions o_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::vector<win::Handle> running_;  // browsers started, until they end
  std::thread box_;
  bool boxUp_ = false;
  DWORD boxThread_ = 0;
};

}  // namespace

std::unique_ptr<Window> NewBrowserWindow(BrowserWindowOptions o) { return std::make_unique<BrowserWindow>(std::move(o)); }

std::string FindBrowser() {
  std::wstring p = Find(L"msedge.exe", {{"ProgramFiles(x86)", L"\\Microsoft\\Edge\\Application\\msedge.exe"},
                                        {"ProgramFiles", L"\\Microsoft\\Edge\\Application\\msedge.exe"}});
  if (p.empty()) {
    p = Find(L"chrome.exe", {{"ProgramFiles", L"\\Google\\Chrome\\Application\\chrome.exe"},
                             {"ProgramFiles(x86)", L"\\Google\\Chrome\\Application\\chrome.exe"},
                             {"LOCALAPPDATA", L"\\Google\\Chrome\\Application\\chrome.exe"}});
  }
  return win::Narrow(p);
}

std::unique_ptr<Window> NewWindow(std::string program, std::function<std::string()> ticketURL, logging::Logger log) {
  auto dir = config::Dir();
  if (!dir) {
    log.Warn("the window has no profile folder", {{"error", dir.error()}});
    return nullptr;
  }
  return NewBrowserWindow({.Browser = std::move(program),
                           .Profile = *dir + "\\" + std::string(kProfileFolder),
                           .TicketURL = std::move(ticketURL),
                           .Log = std::move(log)});
}

std::string FindWindowProgram() { return FindBrowser(); }

bool HaveDisplay() { return true; }

}  // namespace qm::ui
