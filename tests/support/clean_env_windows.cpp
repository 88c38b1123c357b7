// clean_env.cpp for Windows test programs: the same variables cleared, in the process environment (which
// started programs inherit) and in the C runtime's copy (which getenv reads).
#include <windows.h>

#include <cstdlib>
#include <initializer_list>

namespace {

void Set(const char* name, const char* value) {
  ::SetEnvironmentVariableA(name, value);
  ::_putenv_s(name, value != nullptr ? value : "");
}

const bool cleared = [] {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "PRINT_WS_URL", "VITE_PRINT_WS_URL", "CASH_WS_URL",
                           "VITE_CASH_WS_URL", "API_BASE_URL", "VITE_API_BASE_URL", "UPDATE_REPO"}) {
    Set(name, nullptr);
  }
  Set("UPDATE_API_URL", "http://127.0.0.1:9");
  return true;
}();

}  // namespace
