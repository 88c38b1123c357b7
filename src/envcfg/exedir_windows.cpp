/*
 * Gets the executable's folder from the Windows helper, narrowed to std::string.
 */
#include "base/win.h"
#include "envcfg/envcfg.h"

namespace qm::envcfg {

std::string exeDir() { return base::win::Narrow(base::win::ExeFolder()); }

}  // namespace qm::envcfg
