// The server endpoints, the update repository and the release service's address, resolved once at start
// from the process environment, from ".env" files in the working folder and in the executable's folder, and
// from built-in defaults.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace qm::envcfg {

struct Env {
  std::string PrintWSURL;
  std::string CashWSURL;
  std::string APIBaseURL;
  std::string UpdateRepo;
  // Root of the release service's REST API ("UPDATE_API_URL"): GitHub's by default; a shop that mirrors
  // its releases, or a test, points it elsewhere.
  std::string UpdateAPIURL;
};

inline constexpr std::string_view DefaultPrintWSURL = "ws://192.168.1.50:8765";
inline constexpr std::string_view DefaultCashWSURL = "ws://192.168.1.50:4242";
inline constexpr std::string_view DefaultAPIBaseURL = "http://192.168.1.50:8025";
inline constexpr std::string_view DefaultUpdateAPIURL = "https://api.github.com";

// Resolves the five values and logs "environment resolved". Never fails: an unreadable file or a bad line is
// skipped. No logger means the process-wide default one.
Env Load(std::optional<logging::Logger> log = std::nullopt);

// Load's work with its inputs given: getenv answers "" for an unset variable; an empty folder is skipped.
using LookupFunc = std::function<std::string(std::string_view)>;
Env Resolve(const LookupFunc& getenv, const std::string& cwd, const std::string& exeFolder,
            const logging::Logger& log);

// Reads one ".env" file into values (later lines and files replace earlier values). A file that cannot be
// opened changes nothing; a line over 64 KiB ends the reading of that file.
void mergeDotEnv(const std::string& path, std::map<std::string, std::string>& values);

// The folder of the running executable, or "" when it cannot be found.
std::string exeDir();

}  // namespace qm::envcfg
