// The Run value under Wine's registry: written by a probe executable that lives in a folder with blanks and
// Polish letters, then started the way Windows starts it at logon (its data as the command line), which must
// run that very executable with "--hidden". Enabled is checked against values written by hand.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "autostart/autostart.h"
#include "base/paths.h"
#include "base/win.h"

namespace qm::autostart {
namespace {

namespace fs = std::filesystem;
namespace win = base::win;

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring WinPath(std::string unix) {
  for (auto& c : unix) c = c == '/' ? '\\' : c;
  return win::Widen("Z:" + unix);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the command line and waits for it; the exit code, or -1 when it did not start.
int RunCommand(std::wstring cmdline) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

// The value's type and data as stored, or nothing when it is absent.
std::optional<std::pair<DWORD, std::wstring>> RunValue() {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return std::nullopt;
  wchar_t buf[4096] = {};
  DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
  LSTATUS rc = ::RegQueryValueExW(k, L"Quillmark", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  ::RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return std::pair{type, std::wstring(buf)};
}

void SetRunValue(DWORD type, const void* data, DWORD size) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(k, L"Quillmark", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  ::RegCloseKey(k);
}

class RunValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Disable());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / base::FsPath(std::string("qm-autostart ") + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    (void)Disable();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(RunValueTest, StartsTheExecutableWithHiddenFromAFolderWithBlanksAndPolishLetters) {
  const fs::path dir = root_ / base::FsPath("Program Files (x86)") / base::FsPath("Zażółć gęślą jaźń");
  fs::create_directories(dir);
  const fs::path exe = dir / base::FsPath("quill mark ść.exe");
  fs::copy_file(fs::path(WinPath(QM_PROBE_PATH)), exe);

  for (int round = 0; round < 2; round++) {  // twice: the second replaces the first
    ASSERT_EQ(RunCommand(win::QuoteArg(exe.wstring()) + L" enable"), 0);
  }
  auto value = RunValue();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->first, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(win::Narrow(value->second), "\"" + win::Narrow(exe.wstring()) + "\" --hidden");
  auto enabled = Enabled();
  ASSERT_TRUE(enabled) << enabled.error().Text();
  EXPECT_TRUE(*enabled);

  // What Windows does at logon: the data is the command line.
  const fs::path out = root_ / "started.txt";
  ::SetEnvironmentVariableW(L"QM_PROBE_OUT", out.wstring().c_str());
  ASSERT_EQ(RunCommand(value->second), 0);
  ::SetEnvironmentVariableW(L"QM_PROBE_OUT", nullptr);
  EXPECT_EQ(ReadAll(out), win::Narrow(exe.wstring()) + "\n--hidden");
}

TEST_F(RunValueTest, EnabledWhenTheValueIsANonEmptyString) {
  struct Case {
    const char* name;
    std::optional<std::pair<DWORD, std::wstring>> value;
    std::optional<bool> want;  // nothing: an error
  } cases[] = {
      {"absent", std::nullopt, false},
      {"empty", std::pair{DWORD{REG_SZ}, std::wstring()}, false},
      {"ours", std::pair{DWORD{REG_SZ}, std::wstring(L"\"C:\\Program Files\\Quillmark\\quillmark.exe\" --hidden")},
       true},
      {"another program's path", std::pair{DWORD{REG_SZ}, std::wstring(L"C:\\other.exe")}, true},
      {"expandable string", std::pair{DWORD{REG_EXPAND_SZ}, std::wstring(L"%ProgramFiles%\\q.exe")}, true},
      {"a number", std::pair{DWORD{REG_DWORD}, std::wstring()}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Disable());
    if (c.value && c.value->first == REG_DWORD) {
      DWORD one = 1;
      SetRunValue(REG_DWORD, &one, sizeof one);
    } else if (c.value) {
      SetRunValue(c.value->first, c.value->second.c_str(),
                  static_cast<DWORD>((c.value->second.size() + 1) * sizeof(wchar_t)));
    }
    auto r = Enabled();
    if (!c.want) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, *c.want);
  }
  // A string stored without its closing zero is read as what it holds.
  SetRunValue(REG_SZ, L"x", sizeof(wchar_t));
  auto r = Enabled();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
}

TEST_F(RunValueTest, DisableRemovesTheValueAndAcceptsItsAbsence) {
  ASSERT_TRUE(Disable());
  ASSERT_TRUE(Enable());
  ASSERT_TRUE(RunValue());
  EXPECT_EQ(RunValue()->second.find(L" --hidden"), RunValue()->second.size() - 9);
  auto d = Disable();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(RunValue());
  auto e = Enabled();
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
  EXPECT_TRUE(Disable());
}

}  // namespace
}  // namespace qm::autostart
