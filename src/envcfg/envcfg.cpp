/*
 * Settles each setting through a fixed chain: process environment, then the merged .env values,
 * then a built-in default. Load gathers the real inputs and hands them to Resolve, which has
 * mergeDotEnv read the files into one map before it picks a value. Empty text counts as unset, so
 * a blank environment variable falls through to the next source.
 */
#include "envcfg/envcfg.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/quote.h"
#include "version/version.h"

namespace qm::envcfg {

namespace fs = std::filesystem;

namespace {

// Counted without the line ending: mergeDotEnv lets a line of 65536 bytes take one more byte if
// that is the '\r' of a CRLF ending.
constexpr size_t kMaxLine = 64 * 1024;

// Strips quotes of both kinds from both ends, paired or not: "'a'" gives a, and a lone trailing
// quote goes too.
std::string_view TrimQuotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

void MergeLine(std::string_view line, std::map<std::string, std::string>& values) {
  line = base::TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  // The first '=' alone splits the line, so a value may hold others: A=b=c gives key A and value
  // b=c.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = base::TrimSpace(line.substr(0, eq));
  if (key.empty()) return;
  values.insert_or_assign(std::string(key), std::string(TrimQuotes(base::TrimSpace(line.substr(eq + 1)))));
}

}  // namespace

void mergeDotEnv(const std::string& path, std::map<std::string, std::string>& values) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  char buf[8192];
  while (true) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    // A short last read puts the stream in a failed state yet still delivers bytes, so the count
    // ends the loop, not the stream's state.
    if (n <= 0) break;
    for (std::streamsize i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        // A line too long to be a setting ends this file; what came before it stays.
        if (line.size() > kMaxLine + 1 || (line.size() == kMaxLine + 1 && line.back() != '\r')) return;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      MergeLine(line, values);
      line.clear();
    }
  }
  // After a read error the pending text may be a line cut short, so it is dropped; at a normal end
  // it is a last line without a newline.
  if (in.bad()) return;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.empty()) MergeLine(line, values);
}

Env Resolve(const LookupFunc& getenv, const std::string& cwd, const std::string& exeFolder,
            const logging::Logger& log) {
  std::map<std::string, std::string> dotenv;
  // The executable's folder comes second so that its file wins over the working folder's.
  for (const std::string& dir : {cwd, exeFolder}) {
    if (!dir.empty()) mergeDotEnv((fs::path(dir) / ".env").string(), dotenv);
  }
  auto fromFile = [&](std::string_view key) -> std::string {
    auto it = dotenv.find(std::string(key));
    return it == dotenv.end() ? std::string() : it->second;
  };
  // Both environment names are tried before either file name, so VITE_PRINT_WS_URL in the
  // environment beats PRINT_WS_URL in a file. An empty second name means there is no alias.
  auto pick = [&](std::string_view first, std::string_view second, std::string_view def) {
    for (const std::string& v : {getenv(first), second.empty() ? std::string() : getenv(second), fromFile(first),
                                 second.empty() ? std::string() : fromFile(second)}) {
      if (!v.empty()) return v;
    }
    return std::string(def);
  };
  Env env{
      pick("PRINT_WS_URL", "VITE_PRINT_WS_URL", DefaultPrintWSURL),
      pick("CASH_WS_URL", "VITE_CASH_WS_URL", DefaultCashWSURL),
      pick("API_BASE_URL", "VITE_API_BASE_URL", DefaultAPIBaseURL),
      pick("UPDATE_REPO", "", version::DefaultUpdateRepo),
      pick("UPDATE_API_URL", "", DefaultUpdateAPIURL),
  };
  log.Info("environment resolved", {{"print_ws", env.PrintWSURL},
                                    {"cash_ws", env.CashWSURL},
                                    {"api_base", env.APIBaseURL},
                                    {"update_repo", env.UpdateRepo},
                                    {"update_api", env.UpdateAPIURL}});
  return env;
}

Env Load(std::optional<logging::Logger> log) {
  std::error_code ec;
  // A failure here becomes an empty folder name, which Resolve skips.
  fs::path cwd = fs::current_path(ec);
  auto getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
  return Resolve(getenv, ec ? std::string() : cwd.string(), exeDir(), log ? *log : logging::Default());
}

}  // namespace qm::envcfg
