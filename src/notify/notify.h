// A desktop notification with a title and a message: org.freedesktop.Notifications on Linux, a PowerShell
// toast on Windows. Blocks until the notification service has taken it, so call it from a background task.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::notify {

base::Result<void> Show(std::string_view title, std::string_view message);

// "&" "<" ">" and the double quote as entities, each line feed as one blank; one pass, left to right.
std::string escapeXML(std::string_view s);

}  // namespace qm::notify
