/*
 * Checks how the program's settings are put together from process variables, .env files and
 * built-in defaults. The fixture gives a test its own temporary folder with a cwd and an exe
 * subfolder, standing for the two places a .env file may lie. The tests climb from the parser,
 * mergeDotEnv, to Resolve, which gets a fake variable lookup and both folders as arguments, and
 * then to Load, which works on the real process. Only that last test changes the process
 * environment and working folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "envcfg/envcfg.h"
#include "logging/logging.h"

namespace fs = std::filesystem;
using namespace qm::envcfg;
using Map = std::map<std::string, std::string>;

namespace {

class EnvcfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test programs running side by side, and the tests within
    // one, out of each other's files.
    dir_ = fs::temp_directory_path() / ("qm-envcfg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a folder of the same name; its .env files
    // would change the results.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cwd");
    fs::create_directories(dir_ / "exe");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps \r\n exactly as given, which the CRLF case depends on. The temporary stream
  // closes at the end of the statement, so the content is flushed before the code under test opens
  // the file; a file already there is replaced.
  void Write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A logger writing JSON lines to a file of this test.
  qm::logging::Logger FileLogger(const fs::path& p) {
    auto w = std::make_shared<qm::logging::RotatingWriter>(p.string());
    return qm::logging::Logger(std::make_shared<qm::logging::JSONHandler>(w, qm::logging::Level::Info));
  }

  fs::path dir_;
};

const std::string kRepo = "tarnwell/kv_printer_releases";

}  // namespace

// The last two cases pin the line limit of 65536 bytes. "A=" plus 65534 letters is exactly 65536,
// and the \r after it does not count against the limit. "L=" plus 65535 letters is 65537: reading
// stops there, so B=2 after it is lost while A=1 before it stays.
TEST_F(EnvcfgTest, DotEnvSyntax) {
  struct Case {
    std::string name, content;
    Map want;
  } cases[] = {
      {"blanks around = and double quotes", "API_BASE_URL = \"http://127.0.0.1:9/api/\"\n",
       {{"API_BASE_URL", "http://127.0.0.1:9/api/"}}},
      {"mixed quotes at both ends are all stripped", "A='x\"\nB=\"'\"y'\"\"\n", {{"A", "x"}, {"B", "y"}}},
      {"quotes and blanks inside stay", "A=\" a 'b' \"c\" \"\n", {{"A", " a 'b' \"c\" "}}},
      {"comments, lines without =, empty keys are skipped", "# A=1\n  #B=2\nJUSTNAME\n=3\n  = 4\nC=5\n",
       {{"C", "5"}}},
      {"only the first = splits", "A=b=c==\n", {{"A", "b=c=="}}},
      {"CRLF line ends and a last line without one", "A=1\r\nB=2\r\nC=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"later line replaces earlier; empty value kept as empty", "A=1\nA=2\nB=\n", {{"A", "2"}, {"B", ""}}},
      {"no export prefix, no trailing comments", "export A=1\nB=2 # two\n", {{"export A", "1"}, {"B", "2 # two"}}},
      {"tabs and Unicode blanks are trimmed", "\t\xC2\xA0KEY\t=\tv\xE2\x80\x83\n", {{"KEY", "v"}}},
      {"a line of exactly 64 KiB is read", "A=" + std::string(64 * 1024 - 2, 'x') + "\r\nB=2\n",
       {{"A", std::string(64 * 1024 - 2, 'x')}, {"B", "2"}}},
      {"a longer line ends the file, earlier lines count", "A=1\nL=" + std::string(64 * 1024 - 1, 'x') + "\nB=2\n",
       {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    fs::path p = dir_ / ".env";
    Write(p, c.content);
    // The map starts with an entry the file does not mention, to show that merging adds to the map
    // instead of starting it afresh.
    Map got{{"KEEP", "k"}};
    mergeDotEnv(p.string(), got);
    Map want = c.want;
    want["KEEP"] = "k";
    EXPECT_EQ(got, want) << c.name;
  }
  // A path that cannot be read as a file must leave the map as it was and raise no error.
  Map untouched{{"A", "1"}};
  mergeDotEnv((dir_ / "missing.env").string(), untouched);
  mergeDotEnv(dir_.string(), untouched);  // a folder, not a file
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(untouched, (Map{{"A", "1"}}));
}

TEST_F(EnvcfgTest, PrecedenceOfEnvironmentFilesAndDefaults) {
  struct Case {
    std::string name;
    Map env;
    // No value means the file does not exist, unlike a file that holds a key with an empty value.
    std::optional<std::string> cwdFile, exeFile;
    Env want;
  } cases[] = {
      {"nothing set: defaults", {}, std::nullopt, std::nullopt,
       {"ws://192.168.1.50:8765", "ws://192.168.1.50:4242", "http://192.168.1.50:8025", kRepo}},
      {"empty first name falls through to the second", {{"PRINT_WS_URL", ""}, {"VITE_PRINT_WS_URL", "ws://p"}},
       std::nullopt, std::nullopt,
       {"ws://p", "ws://192.168.1.50:4242", "http://192.168.1.50:8025", kRepo}},
      {"environment under the second name beats a file under the first", {{"VITE_CASH_WS_URL", "ws://env"}},
       "CASH_WS_URL=ws://file\n", std::nullopt,
       {"ws://192.168.1.50:8765", "ws://env", "http://192.168.1.50:8025", kRepo}},
      {"file: first name beats second name", {}, "VITE_API_BASE_URL=http://second\nAPI_BASE_URL=http://first\n",
       std::nullopt, {"ws://192.168.1.50:8765", "ws://192.168.1.50:4242", "http://first", kRepo}},
      {"executable's file beats the working folder's", {}, "PRINT_WS_URL=ws://cwd\nCASH_WS_URL=ws://cwd-cash\n",
       "PRINT_WS_URL=ws://exe\n",
       {"ws://exe", "ws://cwd-cash", "http://192.168.1.50:8025", kRepo}},
      {"empty file value counts as absent", {}, "API_BASE_URL=\nVITE_API_BASE_URL=http://v/\n", "UPDATE_REPO=\"\"\n",
       {"ws://192.168.1.50:8765", "ws://192.168.1.50:4242", "http://v/", kRepo}},
      {"update repository from the environment, values taken as they stand",
       {{"UPDATE_REPO", "me/fork"}, {"API_BASE_URL", " http://x "}}, std::nullopt, std::nullopt,
       {"ws://192.168.1.50:8765", "ws://192.168.1.50:4242", " http://x ", "me/fork"}},
      {"release service address from a file", {}, "UPDATE_API_URL=http://127.0.0.1:9/mirror\n", std::nullopt,
       {"ws://192.168.1.50:8765", "ws://192.168.1.50:4242", "http://192.168.1.50:8025", kRepo,
        "http://127.0.0.1:9/mirror"}},
      {"VITE_ name has no meaning for the update repository", {{"VITE_UPDATE_REPO", "x/y"}}, "VITE_UPDATE_REPO=a/b\n",
       std::nullopt, {"ws://192.168.1.50:8765", "ws://192.168.1.50:4242", "http://192.168.1.50:8025", kRepo}},
  };
  for (const auto& c : cases) {
    // The cases share the two folders, so a file from the previous case has to go before a case
    // that expects none.
    fs::remove(dir_ / "cwd" / ".env");
    fs::remove(dir_ / "exe" / ".env");
    if (c.cwdFile) Write(dir_ / "cwd" / ".env", *c.cwdFile);
    if (c.exeFile) Write(dir_ / "exe" / ".env", *c.exeFile);
    // An unset variable comes back as an empty string, so Resolve sees unset and empty alike.
    auto getenv = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    auto log = FileLogger(dir_ / "log.jsonl");
    Env got = Resolve(getenv, (dir_ / "cwd").string(), (dir_ / "exe").string(), log);
    EXPECT_EQ(got.PrintWSURL, c.want.PrintWSURL) << c.name;
    EXPECT_EQ(got.CashWSURL, c.want.CashWSURL) << c.name;
    EXPECT_EQ(got.APIBaseURL, c.want.APIBaseURL) << c.name;
    EXPECT_EQ(got.UpdateRepo, c.want.UpdateRepo) << c.name;
    // Rows that name four values leave the fifth empty, which here stands for the default address.
    EXPECT_EQ(got.UpdateAPIURL, c.want.UpdateAPIURL.empty() ? DefaultUpdateAPIURL : c.want.UpdateAPIURL) << c.name;
  }
}

// Joined with ".env", an empty folder name would give a path relative to wherever the test runs,
// so the empty cases must fall back to the other folder or to the default.
TEST_F(EnvcfgTest, SameFolderIsReadTwiceAndEmptyFoldersAreSkipped) {
  Write(dir_ / "cwd" / ".env", "PRINT_WS_URL=ws://same\n");
  auto none = [](std::string_view) { return std::string(); };
  auto log = FileLogger(dir_ / "log.jsonl");
  EXPECT_EQ(Resolve(none, (dir_ / "cwd").string(), (dir_ / "cwd").string(), log).PrintWSURL, "ws://same");
  EXPECT_EQ(Resolve(none, "", (dir_ / "cwd").string(), log).PrintWSURL, "ws://same");
  EXPECT_EQ(Resolve(none, "", "", log).PrintWSURL, "ws://192.168.1.50:8765");
}

TEST_F(EnvcfgTest, ResolvedRecordNamesTheValuesInOrder) {
  auto log = FileLogger(dir_ / "log.jsonl");
  // One variable is set and the rest read as empty, so the record must show a resolved value next
  // to defaults.
  auto getenv = [](std::string_view k) { return k == "CASH_WS_URL" ? std::string("ws://127.0.0.1:1") : ""; };
  Resolve(getenv, "", "", log);
  std::string line = Read(dir_ / "log.jsonl");
  // The search starts at the level because the text before it is not compared. The rest is
  // compared up to the end of the file, so a further record after this one would fail the test
  // too.
  auto at = line.find(R"(,"level":"INFO","msg":"environment resolved",)");
  // Must stop the test here: substr with npos would throw.
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_EQ(line.substr(at), R"(,"level":"INFO","msg":"environment resolved","print_ws":"ws://192.168.1.50:8765",)"
                             R"("cash_ws":"ws://127.0.0.1:1","api_base":"http://192.168.1.50:8025",)"
                             R"("update_repo":"tarnwell/kv_printer_releases","update_api":"https://api.github.com"})"
                             "\n");
}

// Needs QM_BUILD_DIR in the environment. Folders are compared by identity, not by text, so a
// symbolic link or another spelling of the path still matches.
TEST_F(EnvcfgTest, LoadReadsTheProcessEnvironmentAndWorkingFolder) {
  // The executable's folder is the one this test program was built into.
  EXPECT_TRUE(fs::equivalent(exeDir(), fs::path(std::getenv("QM_BUILD_DIR")) / "tests" / "envcfg"));

  Write(dir_ / "cwd" / ".env", "API_BASE_URL='http://127.0.0.1:8025'\nPRINT_WS_URL=ws://file\n");
  // The working folder belongs to the whole process. It is put back right after Load, before
  // TearDown deletes the folder it points to.
  fs::path old = fs::current_path();
  fs::current_path(dir_ / "cwd");
  setenv("PRINT_WS_URL", "ws://127.0.0.1:8765", 1);
  unsetenv("VITE_CASH_WS_URL");
  unsetenv("CASH_WS_URL");
  unsetenv("UPDATE_REPO");
  Env got = Load(FileLogger(dir_ / "log.jsonl"));
  fs::current_path(old);
  // One call shows three sources: PRINT_WS_URL from the environment, API_BASE_URL from the file
  // with its single quotes stripped, and the cash address from the default, as both its names were
  // unset.
  EXPECT_EQ(got.PrintWSURL, "ws://127.0.0.1:8765");
  EXPECT_EQ(got.APIBaseURL, "http://127.0.0.1:8025");
  EXPECT_EQ(got.CashWSURL, "ws://192.168.1.50:4242");
  EXPECT_EQ(got.UpdateRepo, kRepo);
}
