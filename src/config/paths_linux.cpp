/*
 * Derives the per-user folders from environment variables, an empty one counting as unset. Dir and
 * legacyElectronDirs both build on BaseDir, so their folders are siblings.
 */
#include <cstdlib>
#include <filesystem>

#include "config/config.h"

namespace qm::config {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The folder that holds per-user application folders.
base::Result<std::filesystem::path> BaseDir() {
  if (std::string appdata = Env("APPDATA"); !appdata.empty()) return std::filesystem::path(appdata);
  if (std::string xdg = Env("XDG_CONFIG_HOME"); !xdg.empty()) {
    // This does not fall through to HOME; a relative folder would change with the working
    // directory.
    if (xdg.front() != '/') return base::Fail("path in $XDG_CONFIG_HOME is relative");
    return std::filesystem::path(xdg);
  }
  if (std::string home = Env("HOME"); !home.empty()) return std::filesystem::path(home) / ".config";
  return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace

base::Result<std::string> Dir() {
  auto base = BaseDir();
  if (!base) return base::Fail(base.error());
  return (*base / "kv-printer").string();
}

std::vector<std::string> legacyElectronDirs() {
  auto base = BaseDir();
  // Without a base there is simply nothing to adopt from.
  if (!base) return {};
  return {(*base / "Kv. Printer").string()};
}

}  // namespace qm::config
