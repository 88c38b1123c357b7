// Notifications on Windows: a toast built by Windows PowerShell through the Windows Runtime classes and
// shown under PowerShell's own application identity, so the agent needs no registration of its own.
//
// The title and the message enter the script only as data: XML-escaped, then written as single-quoted
// PowerShell literals, in which nothing is expanded and only a quote ends the text. PowerShell takes the
// typographic single quotes (U+2018..U+201B) for quotes as well, so those are doubled like the apostrophe.
// powershell.exe is taken from the system folder, never looked up along the search path or in the current
// folder, where a planted program of the same name would run instead.
#include "notify/notify_windows.h"

#include <mutex>

#include "base/win.h"
#include "notify/notify.h"

namespace qm::notify {

namespace win = base::win;

namespace {

// PowerShell loads the classes and shows the toast in a few seconds; one that hangs is ended, so that the
// update watcher waiting on it is never held for good.
constexpr DWORD kLimitMs = 60'000;

constexpr wchar_t kAppID[] = L"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";

std::mutex gProgramMu;
std::wstring gProgramForTesting;

base::Result<std::wstring> PowerShell() {
  {
    std::lock_guard<std::mutex> g(gProgramMu);
    if (!gProgramForTesting.empty()) return gProgramForTesting;
  }
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return base::Fail(win::SysError("find the system folder", ::GetLastError()));
  return std::wstring(dir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

bool IsSingleQuote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// A single-quoted PowerShell literal whose value is exactly text.
std::wstring Literal(std::wstring_view text) {
  std::wstring out = L"'";
  for (wchar_t c : text) {
    if (IsSingleQuote(c)) out += c;
    out += c;
  }
  out += L'\'';
  return out;
}

}  // namespace

std::wstring ToastScript(std::string_view title, std::string_view message) {
  std::wstring toast = L"<toast><visual><binding template=\"ToastText02\"><text id=\"1\">" +
                       win::Widen(escapeXML(title)) + L"</text><text id=\"2\">" + win::Widen(escapeXML(message)) +
                       L"</text></binding></visual></toast>";
  return L"[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
         L"ContentType = WindowsRuntime] | Out-Null\n"
         L"[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
         L"ContentType = WindowsRuntime] | Out-Null\n"
         L"$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n"
         L"$xml.LoadXml(" + Literal(toast) + L")\n"
         L"$toast = New-Object Windows.UI.Notifications.ToastNotification $xml\n"
         L"[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(" + Literal(kAppID) +
         L").Show($toast)\n";
}

void SetPowerShellForTesting(std::wstring path) {
  std::lock_guard<std::mutex> g(gProgramMu);
  gProgramForTesting = std::move(path);
}

base::Result<void> Show(std::string_view title, std::string_view message) {
  auto program = PowerShell();
  if (!program) return base::Fail(base::Error::Wrap("show notification", program.error()));
  std::wstring cmdline = win::QuoteArg(*program);
  for (const std::wstring& a : {std::wstring(L"-NoProfile"), std::wstring(L"-NonInteractive"),
                                std::wstring(L"-Command"), ToastScript(title, message)}) {
    cmdline += L' ';
    cmdline += win::QuoteArg(a);
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program->c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    return base::Fail(base::Error::Wrap("show notification",
                                        win::PathError("start", win::Narrow(*program), ::GetLastError())));
  }
  ::CloseHandle(pi.hThread);
  win::Handle process(pi.hProcess);
  if (::WaitForSingleObject(process.Get(), kLimitMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.Get(), 1);
    ::WaitForSingleObject(process.Get(), INFINITE);
    return base::Failf("show notification: PowerShell did not finish within {} s", kLimitMs / 1000);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.Get(), &code)) {
    return base::Fail(base::Error::Wrap("show notification", win::SysError("GetExitCodeProcess", ::GetLastError())));
  }
  if (code != 0) return base::Failf("show notification: PowerShell exited with code {}", code);
  return {};
}

}  // namespace qm::notify
