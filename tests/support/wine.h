// Whether a Windows test runs under Wine, for the few things Wine does not do as Windows does.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace qm::testsupport {

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace qm::testsupport
