/*
 * Finds the executable's folder through the /proc/self/exe link, turning a failed read into empty
 * text.
 */
#include <filesystem>

#include "envcfg/envcfg.h"

namespace qm::envcfg {

std::string exeDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.parent_path().string();
}

}  // namespace qm::envcfg
