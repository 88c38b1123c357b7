// A stand-in for SumatraPDF.exe, built with the Windows tests. It records how it was called and behaves as
// its environment asks:
//   QM_STANDIN_RECORD  folder: each call writes call-<n>.args (the arguments, one per line, UTF-8) and
//                      call-<n>.pdf (a copy of the last argument's file, when it can be read)
//   QM_STANDIN_STDOUT, QM_STANDIN_STDERR  texts written to standard output and error
//   QM_STANDIN_EXIT    exit code (default 0)
//   QM_STANDIN_HANG    when set, never ends (until killed)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/standin_windows.h"

namespace {

using qm::testsupport::Env;
using qm::testsupport::Utf8;

void WriteHandle(DWORD which, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void Record(const std::wstring& dir, int argc, wchar_t** argv) {
  // The first name not taken is this call's: calls may run at the same time.
  for (int i = 1; i < 10000; ++i) {
    std::wstring base = dir + L"\\call-" + std::to_wstring(i);
    HANDLE h = ::CreateFileW((base + L".args").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string text;
    for (int a = 1; a < argc; ++a) text += Utf8(argv[a]) + "\n";
    DWORD n = 0;
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    ::CloseHandle(h);
    if (argc > 1) ::CopyFileW(argv[argc - 1], (base + L".pdf").c_str(), FALSE);
    return;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (std::wstring dir = Env(L"QM_STANDIN_RECORD"); !dir.empty()) Record(dir, argc, argv);
  WriteHandle(STD_OUTPUT_HANDLE, Utf8(Env(L"QM_STANDIN_STDOUT")));
  WriteHandle(STD_ERROR_HANDLE, Utf8(Env(L"QM_STANDIN_STDERR")));
  if (!Env(L"QM_STANDIN_HANG").empty()) ::Sleep(INFINITE);
  std::wstring code = Env(L"QM_STANDIN_EXIT");
  return code.empty() ? 0 : std::wcstol(code.c_str(), nullptr, 10);
}
