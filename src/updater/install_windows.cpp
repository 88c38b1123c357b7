// The updater's platform part on Windows. The installer is the release's .exe (NSIS, run silently with
// "/S") or .msi; an .exe is started elevated through the shell's "runas" verb, which asks the user for
// consent, an .msi through the Windows Installer program, which elevates by itself. The agent does not wait
// for either: it quits shortly after, and the installer stops any agent still running, replaces it and
// starts it again. msiexec.exe is taken from the system folder, never looked up along the search path or in
// the current folder, where a planted program of the same name would run instead.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "base/win.h"
#include "updater/updater.h"

namespace qm::updater {

namespace win = base::win;

namespace {

base::Result<std::wstring> SystemMsiexec() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return base::Fail(win::SysError("find the system folder", ::GetLastError()));
  return std::wstring(dir, n) + L"\\msiexec.exe";
}

// The shell may hand the start to extensions that need COM on the calling thread.
struct ComScope {
  bool owned = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  ~ComScope() {
    if (owned) ::CoUninitialize();
  }
};

// Starts file elevated: the shell's "runas" verb, no owner window, no working folder, shown normally.
base::Result<void> shellExecuteRunAs(const std::string& file, const std::string& params) {
  ComScope com;
  const std::wstring wfile = win::Widen(file), wparams = win::Widen(params);
  auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"runas", wfile.c_str(), wparams.c_str(), nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return base::Failf("ShellExecuteW returned error code {} for {}", static_cast<long long>(rc), file);
  return {};
}

}  // namespace

std::string_view PlatformOS() { return "windows"; }

std::string_view PlatformArch() { return "amd64"; }

base::Result<void> Updater::Install(const std::string& path) {
  std::string lower = path;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool exe = lower.ends_with(".exe"), msi = lower.ends_with(".msi");
  if (!exe && !msi) return base::Failf("unexpected installer type: {}", path);
  if (::GetFileAttributesW(win::Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    base::Error cause = win::PathError("stat", path, ::GetLastError());
    return base::Fail(base::Error(fmt::format("installer file not found: {} ({})", path, cause.Text()), cause));
  }

  if (exe) {
    if (auto r = shellExecuteRunAs(path, "/S"); !r) return r;
    log_.Info("installer started", {{"path", path}});
    return {};
  }

  auto startFailed = [&](const base::Error& cause) {
    return base::Fail(base::Error::Wrap(fmt::format("start installer at {}", path), cause));
  };
  std::wstring program;
  if (settings_.Msiexec.empty()) {
    auto found = SystemMsiexec();
    if (!found) return startFailed(found.error());
    program = *found;
  } else {
    program = win::Widen(settings_.Msiexec);
  }
  std::wstring cmdline = win::QuoteArg(program);
  for (const std::wstring& a : {std::wstring(L"/i"), win::Widen(path), std::wstring(L"/passive"),
                                std::wstring(L"/norestart")}) {
    cmdline += L' ';
    cmdline += win::QuoteArg(a);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &si, &pi)) {
    return startFailed(win::PathError("start", win::Narrow(program), ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  log_.Info("installer started", {{"path", path}});
  return {};
}

}  // namespace qm::updater
