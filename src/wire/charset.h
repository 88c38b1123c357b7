// Text conversion for the registers, which read the Windows-1250 code page.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::wire {

// Converts UTF-8 text to Windows-1250. ASCII passes unchanged. Text that the code page cannot represent, or
// that is not valid UTF-8, fails with the offending character and its byte offset rather than being mangled.
base::Result<std::string> ToWindows1250(std::string_view utf8);

}  // namespace qm::wire
