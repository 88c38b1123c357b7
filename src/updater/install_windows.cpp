// The updater's platform part on Windows. Starting the downloaded installer (an NSIS .exe with /S or an
// .msi through msiexec, elevated) belongs to the Windows desktop and is not part of this build.
#include "updater/updater.h"

namespace qm::updater {

std::string_view PlatformOS() { return "windows"; }

std::string_view PlatformArch() { return "amd64"; }

base::Result<void> Updater::Install(const std::string& path) {
  return base::Failf("installing updates is not available on Windows in this build: {}", path);
}

}  // namespace qm::updater
