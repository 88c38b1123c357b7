// Internal to the Linux port listing; declared for the tests, which give it a made-up sysfs tree.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qm::wire::linux_ports {

// The ports under sysClassTTY (normally "/sys/class/tty") as "/dev/<name>" paths.
base::Result<std::vector<std::string>> List(const std::string& sysClassTTY);

}  // namespace qm::wire::linux_ports
