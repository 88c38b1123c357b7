// Where the agent's one fatal start line goes besides standard error, for a user who has no console: a
// Windows program of the GUI subsystem started from Explorer, the Run key or an installer has no standard
// error at all.
#pragma once

#include <string_view>

namespace qm::desktop {

// Windows: shows the line in a message box and returns once the user closed it, but only when standard error
// leads nowhere, so a run whose output is read (a console, a test, a service manager) never waits on a box.
// Linux: standard error is where the line belongs; nothing more is done.
void ShowFatal(std::string_view line);

}  // namespace qm::desktop
