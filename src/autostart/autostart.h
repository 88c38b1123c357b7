// Starting the agent when the user logs in, in the tray ("--hidden"): an XDG autostart entry on Linux, the
// per-user Run value on Windows.
#pragma once

#include "base/error.h"

namespace qm::autostart {

base::Result<bool> Enabled();
base::Result<void> Enable();
// Succeeds when autostart is already off.
base::Result<void> Disable();

}  // namespace qm::autostart
