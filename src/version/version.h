// Build-time texts of the product.
#pragma once

#include <string_view>

namespace qm::version {

// The agent's version, set by the build ("2.2.0").
extern const std::string_view Version;
// The release repository checked for updates, set by the build.
extern const std::string_view DefaultUpdateRepo;

}  // namespace qm::version
