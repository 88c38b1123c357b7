// The settings folder and the files in it on Windows, under a profile whose folder names hold Polish
// letters: the folder from %APPDATA%, creation, adoption of the earlier release's file, atomic replace,
// the error log, and the rotating log file beside them.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/osfile.h"
#include "base/paths.h"
#include "base/win.h"
#include "config/config.h"
#include "logging/rotate.h"

using namespace qm;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WindowsSettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    appdata_ = fs::temp_directory_path() / base::FsPath(std::string("Użytkownik Łódź ") + info->name()) / "Roaming";
    fs::remove_all(appdata_.parent_path());
    fs::create_directories(appdata_);
    ::SetEnvironmentVariableW(L"APPDATA", appdata_.wstring().c_str());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(appdata_.parent_path(), ec);
  }
  fs::path appdata_;
};

TEST_F(WindowsSettingsFolder, FolderComesFromAppData) {
  auto dir = config::Dir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, base::PathText(appdata_) + "\\kv-printer");
  EXPECT_EQ(config::legacyElectronDirs(), std::vector<std::string>{base::PathText(appdata_) + "\\Kv. Printer"});

  ::SetEnvironmentVariableW(L"APPDATA", nullptr);
  auto none = config::Dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "%AppData% is not defined");
  EXPECT_TRUE(config::legacyElectronDirs().empty());
}

TEST_F(WindowsSettingsFolder, CreatesAdoptsAndRepairs) {
  // The earlier release's flat register settings, in its own folder.
  fs::create_directories(appdata_ / "Kv. Printer");
  std::ofstream(appdata_ / "Kv. Printer" / "config.json") << R"({"token":"t-1","cash_register":{"host":"10.0.0.7","port":6001}})";
  std::string dir = *config::Dir();
  auto m = config::NewManager(dir);
  auto cfg = m->Load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Token, "t-1");
  EXPECT_EQ(cfg->CashRegister.Type, "tcp");
  EXPECT_EQ(cfg->CashRegister.TCP.Host, "10.0.0.7");
  EXPECT_EQ(cfg->CashRegister.TCP.Port, 6001);
  fs::path file = base::FsPath(dir) / "config.json";
  std::string written = ReadAll(file);
  EXPECT_NE(written.find("\"type\": \"tcp\""), std::string::npos) << written;

  // Saved again: the file is replaced whole, no temporary file is left.
  config::Config next = *cfg;
  next.Token = "t-2 <ąę>";
  ASSERT_TRUE(m->Save(next));
  EXPECT_NE(ReadAll(file).find("\"token\": \"t-2 \\u003cąę\\u003e\""), std::string::npos);
  for (const auto& e : fs::directory_iterator(base::FsPath(dir))) {
    EXPECT_EQ(base::PathText(e.path().filename()).find(".tmp-"), std::string::npos);
  }

  // A broken file is kept as the backup, noted in the error log and replaced by the defaults.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "{broken";
  auto repaired = config::NewManager(dir)->Load();
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->Token, "");
  EXPECT_EQ(ReadAll(base::FsPath(dir) / "config.backup.json"), "{broken");
  EXPECT_NE(ReadAll(base::FsPath(dir) / "config-errors.log").find("config parse failed\nError: "), std::string::npos);
}

TEST_F(WindowsSettingsFolder, FileOperationsKeepTheLetters) {
  std::string dir = base::PathText(appdata_ / base::FsPath("kv-printer/zażółć/gęślą"));
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  ASSERT_TRUE(base::MkdirAll(dir, 0755));  // exists: fine
  std::string path = base::JoinPath(dir, "jaźń.json");
  auto missing = base::ReadFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist())) << missing.error().Text();
  EXPECT_EQ(missing.error().Text().rfind("open " + path + ": ", 0), 0u);
  ASSERT_TRUE(base::WriteFileAtomic(path, "first", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(*base::ReadFile(path), "second");
  ASSERT_TRUE(base::AppendFile(path, " and more", 0600));
  EXPECT_EQ(*base::ReadFile(path), "second and more");
  // A file in the way of a folder.
  EXPECT_FALSE(base::MkdirAll(base::JoinPath(path, "sub"), 0755));
}

TEST_F(WindowsSettingsFolder, LogFileRotates) {
  std::string logPath = base::PathText(appdata_ / "kv-printer" / "logs" / "app.log");
  logging::RotatingWriter w(logPath, logging::RotateOptions{100, 2, std::chrono::hours(24)});
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(w.Write(std::string(40, static_cast<char>('a' + i)) + "\n"));
  int backups = 0;
  for (const auto& e : fs::directory_iterator(appdata_ / "kv-printer" / "logs")) {
    std::string name = base::PathText(e.path().filename());
    if (name != "app.log") {
      ++backups;
      EXPECT_EQ(name.rfind("app-", 0), 0u) << name;
      EXPECT_EQ(name.size(), std::string("app-2024-05-01T08-30-00.125.log").size()) << name;
    }
  }
  EXPECT_EQ(backups, 2);
  EXPECT_EQ(ReadAll(appdata_ / "kv-printer" / "logs" / "app.log"), std::string(40, 'g') + "\n");
  EXPECT_FALSE(w.Write(std::string(101, 'x')));
}

}  // namespace
