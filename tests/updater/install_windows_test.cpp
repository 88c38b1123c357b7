// Install on Windows: an .exe started elevated through the shell with "/S", an .msi through msiexec, both
// against a stand-in that records how it was started (under Wine "runas" needs no consent). Install does not
// wait for the installer, so the test waits for the stand-in's record to appear.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/osfile.h"
#include "base/paths.h"
#include "base/win.h"
#include "support/record_wait_windows.h"
#include "updater/updater.h"

namespace qm::updater {
namespace {

namespace fs = std::filesystem;
namespace win = base::win;

std::wstring WinPath(std::string unix) {
  for (auto& c : unix) c = c == '/' ? '\\' : c;
  return win::Widen("Z:" + unix);
}

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / base::FsPath(std::string("kv-printer-update ") + info->name() + " zażółć");
    fs::remove_all(root_);
    NewRecordFolder();
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"QM_STANDIN_RECORD", nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The stand-in copied to root/name.
  fs::path Standin(const std::string& name) const {
    fs::path p = root_ / base::FsPath(name);
    fs::copy_file(fs::path(WinPath(QM_STANDIN_PATH)), p, fs::copy_options::overwrite_existing);
    return p;
  }
  // A fresh folder for the stand-in's records: removing and making the same folder again between two
  // installers raced with Wine's change notifications under load.
  void NewRecordFolder() {
    record_ = root_ / ("record-" + std::to_string(++records_));
    fs::create_directories(record_);
    ::SetEnvironmentVariableW(L"QM_STANDIN_RECORD", record_.wstring().c_str());
  }
  std::vector<std::string> FirstCall() const {
    // Read until whole: under load Wine showed the renamed file before its contents.
    std::vector<std::string> lines;
    if (!testsupport::WaitInRecordFolder(record_, [&] {
          lines = Lines(record_ / "call-1.args");
          return !lines.empty();
        })) {
      ADD_FAILURE() << "no record of a call could be read";
    }
    return lines;
  }
  Updater NewUpdater(Settings s = {}) const { return Updater("owner/repo", "2.2.0", std::nullopt, std::move(s)); }

  fs::path root_;
  fs::path record_;
  int records_ = 0;
};

TEST_F(InstallTest, ExeStartsElevatedWithSilentSwitch) {
  for (const char* name : {"Quillmark Setup 2.3.0 ść.exe", "QUILLMARK-SETUP.EXE"}) {
    SCOPED_TRACE(name);
    NewRecordFolder();
    const std::string exe = base::PathText(Standin(name));
    auto r = NewUpdater().Install(exe);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(FirstCall(), (std::vector<std::string>{exe, "/S"}));
  }
}

TEST_F(InstallTest, MsiGoesToMsiexecPassiveWithoutRestart) {
  Settings s;
  s.Msiexec = base::PathText(Standin("msiexec.exe"));
  for (const char* name : {"quillmark 2.3.0 gęś.msi", "QUILLMARK.MSI"}) {
    SCOPED_TRACE(name);
    NewRecordFolder();
    const fs::path msi = root_ / base::FsPath(name);
    std::ofstream(msi, std::ios::binary) << "not really a package";
    auto r = NewUpdater(s).Install(base::PathText(msi));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(FirstCall(), (std::vector<std::string>{s.Msiexec, "/i", base::PathText(msi), "/passive", "/norestart"}));
  }
}

TEST_F(InstallTest, RefusesOtherTypesAndMissingFiles) {
  for (const char* name : {"quillmark.zip", "quillmark.exe.txt", "quillmark", "quillmark.deb"}) {
    const std::string path = base::PathText(root_ / name);
    std::ofstream(base::FsPath(path)) << "x";
    auto r = NewUpdater().Install(path);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "unexpected installer type: " + path);
  }
  for (const char* name : {"gone.exe", "gone.msi"}) {
    const std::string path = base::PathText(root_ / name);
    auto r = NewUpdater().Install(path);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text().rfind("installer file not found: " + path + " (", 0), 0u) << r.error().Text();
    EXPECT_TRUE(r.error().Is(base::ErrNotExist())) << r.error().Text();
  }
  EXPECT_TRUE(fs::is_empty(record_)) << "nothing was started";
}

TEST_F(InstallTest, StartFailuresAreReported) {
  // msiexec that cannot be started.
  Settings s;
  s.Msiexec = base::PathText(root_ / "no such folder" / "msiexec.exe");
  const std::string msi = base::PathText(root_ / "update.msi");
  std::ofstream(base::FsPath(msi)) << "x";
  auto r = NewUpdater(s).Install(msi);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("start installer at " + msi + ": ", 0), 0u) << r.error().Text();

  // An .exe that is no program: the shell refuses it.
  const std::string exe = base::PathText(root_ / "broken.exe");
  std::ofstream(base::FsPath(exe)) << "not a program";
  r = NewUpdater().Install(exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("ShellExecuteW returned error code ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(" for " + exe)) << r.error().Text();
}

}  // namespace
}  // namespace qm::updater
