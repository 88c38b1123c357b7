// Stand-in for the agent in the Windows autostart test: "enable" writes the Run value for this very
// executable; started otherwise (as the Run value says), it writes its own path and arguments, one per line
// in UTF-8, to the file named by QM_PROBE_OUT.
#include <windows.h>

#include <cstdio>
#include <string>

#include "autostart/autostart.h"
#include "base/win.h"

int wmain(int argc, wchar_t** argv) {
  namespace win = qm::base::win;
  if (argc == 2 && std::wstring(argv[1]) == L"enable") {
    auto r = qm::autostart::Enable();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  std::wstring out(32768, L'\0');
  out.resize(::GetEnvironmentVariableW(L"QM_PROBE_OUT", out.data(), static_cast<DWORD>(out.size())));
  if (out.empty()) return 2;
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::string report = win::Narrow(self);
  for (int i = 1; i < argc; i++) report += "\n" + win::Narrow(argv[i]);
  HANDLE h = ::CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  DWORD n = 0;
  bool ok = ::WriteFile(h, report.data(), static_cast<DWORD>(report.size()), &n, nullptr) && n == report.size();
  ::CloseHandle(h);
  return ok ? 0 : 4;
}
