// Handing a location to the desktop: the logs folder, a saved report. Linux opens it through GIO's default
// handler for its type, Windows through the shell.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::desktop {

// Opens a "file://" location with the system's handler for it and returns once the handler has been
// started. Any other scheme is refused: the agent only ever shows its own folders and files.
base::Result<void> OpenURI(std::string_view uri);

// The "file://" location of an absolute path, with the characters a URI cannot hold percent-escaped.
base::Result<std::string> FileURI(std::string_view path);

}  // namespace qm::desktop
