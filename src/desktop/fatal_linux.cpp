/*
 * Satisfies the call on Linux with an empty body.
 */
#include "desktop/fatal.h"

namespace qm::desktop {

void ShowFatal(std::string_view) {}

}  // namespace qm::desktop
