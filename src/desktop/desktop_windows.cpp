// Opening locations on Windows: the shell's handler for the URI (ShellExecuteW "open").
#include "desktop/desktop.h"

#include "base/win.h"  // windows.h first: shellapi.h builds on it
#include <shellapi.h>

namespace qm::desktop {

base::Result<void> OpenURI(std::string_view uri) {
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", base::win::Widen(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return base::Failf("open {}: shell error {}", uri, static_cast<long long>(rc));
  return {};
}

// "file:///C:/dir/name", with the bytes outside the unreserved set and "/:" percent-encoded.
base::Result<std::string> FileURI(std::string_view path) {
  std::string out = "file:///";
  for (unsigned char c : path) {
    if (c == '\\') c = '/';
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/' || c == ':';
    out += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace qm::desktop
