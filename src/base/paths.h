// File-system paths from and to the agent's UTF-8 texts. std::filesystem reads a plain std::string in the
// system's narrow code page on Windows, which cannot hold every letter of a user's folder name; going
// through UTF-8 (char8_t) keeps any name intact on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::base {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string PathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// dir and name joined with the platform's separator.
inline std::string JoinPath(std::string_view dir, std::string_view name) { return PathText(FsPath(dir) / FsPath(name)); }

}  // namespace qm::base
