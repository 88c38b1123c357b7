// Linked into every test program: a test never reaches a proxy or a real server by way of the environment it
// was started from. The proxy variables and the agent's endpoint variables are removed before main runs, so
// that requests made by the tests, and by the programs they start, go where the test says; the release
// service is a closed loopback port unless a test names its own.
#include <cstdlib>
#include <initializer_list>

namespace {

const bool cleared = [] {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "PRINT_WS_URL", "VITE_PRINT_WS_URL", "CASH_WS_URL",
                           "VITE_CASH_WS_URL", "API_BASE_URL", "VITE_API_BASE_URL", "UPDATE_REPO"}) {
    ::unsetenv(name);
  }
  ::setenv("UPDATE_API_URL", "http://127.0.0.1:9", 1);
  return true;
}();

}  // namespace
