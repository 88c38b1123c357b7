// Notifications on Windows (a PowerShell toast with the texts passed as literal data) belong to the Windows
// desktop, which is not part of this build.
#include "notify/notify.h"

namespace qm::notify {

base::Result<void> Show(std::string_view, std::string_view) {
  return base::Fail("notifications are not available on Windows in this build");
}

}  // namespace qm::notify
