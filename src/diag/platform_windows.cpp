/*
 * Answers the diagnosis questions through the Win32 API: build target, computer name, running
 * system version and opening a file. The wide-character calls make text cross through Widen and
 * Narrow, and a failed query comes back as an empty optional.
 */
#include <windows.h>

#include <fmt/format.h>

#include "base/win.h"
#include "diag/platform.h"

namespace qm::diag {

std::string BuildPlatform() { return "windows/amd64"; }

std::optional<std::string> Hostname() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // On input the buffer size with its terminator, on output the length without it, so n can bound
  // the view below.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n) || n == 0) return std::nullopt;
  return base::win::Narrow(std::wstring_view(buf, n));
}

std::optional<std::string> OSVersion() {
  // GetVersionEx answers what the manifest claims; ntdll's RtlGetVersion tells the running system.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // This takes no reference on the module, so there is no handle to free.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return std::nullopt;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (fn(&v) != 0) return std::nullopt;
  return fmt::format("Windows {}.{}.{}", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
}

std::FILE* OpenForReading(const std::string& path) { return ::_wfopen(base::win::Widen(path).c_str(), L"rb"); }

}  // namespace qm::diag
