// The per-user folder on Windows: the roaming application-data folder (%APPDATA%) and "kv-printer" in it.
#include "base/win.h"
#include "config/config.h"

namespace qm::config {

base::Result<std::string> Dir() {
  std::string appdata = base::win::Getenv("APPDATA");
  if (appdata.empty()) return base::Fail("%AppData% is not defined");
  return appdata + "\\kv-printer";
}

std::vector<std::string> legacyElectronDirs() {
  std::string appdata = base::win::Getenv("APPDATA");
  if (appdata.empty()) return {};
  return {appdata + "\\Kv. Printer"};
}

}  // namespace qm::config
