// A stand-in for the programs the agent starts on Windows (PowerShell, an installer, msiexec), built with
// the Windows tests. Each call writes <QM_STANDIN_RECORD>\call-<n>.args, n counting from 1: the program's
// own path, then each argument, one per line (UTF-8, the arguments as the C runtime split them). The file
// appears whole (written under another name, then renamed), so a test waiting for it never reads half.
// QM_STANDIN_EXIT sets the exit code (default 0).
#include <windows.h>

#include <cstdlib>
#include <string>

#include "support/standin_windows.h"

namespace {

using qm::testsupport::Env;
using qm::testsupport::Utf8;

std::wstring ModulePath() {
  std::wstring buf(32768, L'\0');
  buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return buf;
}

void Record(const std::wstring& dir, int argc, wchar_t** argv) {
  std::string text = Utf8(ModulePath()) + "\n";
  for (int a = 1; a < argc; ++a) text += Utf8(argv[a]) + "\n";
  // The first number whose .part file is new is this call's: calls may run at the same time.
  for (int i = 1; i < 10000; ++i) {
    std::wstring base = dir + L"\\call-" + std::to_wstring(i);
    HANDLE h = ::CreateFileW((base + L".part").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    DWORD n = 0;
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    ::CloseHandle(h);
    ::CopyFileW((base + L".part").c_str(), (base + L".tmp").c_str(), FALSE);
    ::MoveFileExW((base + L".tmp").c_str(), (base + L".args").c_str(), MOVEFILE_REPLACE_EXISTING);
    return;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (std::wstring dir = Env(L"QM_STANDIN_RECORD"); !dir.empty()) Record(dir, argc, argv);
  std::wstring code = Env(L"QM_STANDIN_EXIT");
  return code.empty() ? 0 : static_cast<int>(std::wcstol(code.c_str(), nullptr, 10));
}
