// The Windows toast against a stand-in powershell.exe that records how it was started. Titles and messages
// that would run code if PowerShell evaluated them must arrive as data: the recorded script is read back the
// way PowerShell's tokenizer reads single-quoted literals, and the literal must hold exactly the toast
// document with the texts, and end exactly where the script's own text goes on.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/paths.h"
#include "base/win.h"
#include "notify/notify.h"
#include "notify/notify_windows.h"

namespace qm::notify {
namespace {

namespace fs = std::filesystem;
namespace win = base::win;

// The build writes Unix paths; Wine shows the Unix root as drive Z:.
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

bool IsQuote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// Reads a single-quoted literal starting at script[at] as PowerShell does: any of its single-quote
// characters opens and closes it, two in a row stand for the second. Returns the value and moves at past
// the closing quote; nothing when the literal never closes.
std::optional<std::wstring> ReadLiteral(const std::wstring& script, size_t& at) {
  if (at >= script.size() || !IsQuote(script[at])) return std::nullopt;
  std::wstring value;
  for (size_t i = at + 1; i < script.size(); ++i) {
    if (!IsQuote(script[i])) {
      value += script[i];
      continue;
    }
    if (i + 1 < script.size() && IsQuote(script[i + 1])) {
      value += script[++i];
      continue;
    }
    at = i + 1;
    return value;
  }
  return std::nullopt;
}

class Toast : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / base::FsPath(std::string("qm-toast ") + info->name() + " zażółć");
    fs::remove_all(root_);
    fs::create_directories(root_ / "record");
    ::SetEnvironmentVariableW(L"QM_STANDIN_RECORD", (root_ / "record").wstring().c_str());
    ::SetEnvironmentVariableW(L"QM_STANDIN_EXIT", nullptr);
    SetPowerShellForTesting(WinPath(QM_STANDIN_PATH));
  }
  void TearDown() override {
    SetPowerShellForTesting(L"");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The n-th recorded call: the program's path and arguments. The script has line breaks of its own, so
  // everything after the first four lines is the script (and the recorder's closing line feed).
  std::vector<std::string> Call(int n) const {
    std::string text = ReadAll(root_ / "record" / ("call-" + std::to_string(n) + ".args"));
    std::vector<std::string> out;
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) return out;
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    if (text.ends_with('\n')) text.pop_back();
    out.push_back(text.substr(at));
    return out;
  }

  fs::path root_;
};

TEST_F(Toast, TitlesAndMessagesArriveAsData) {
  struct Case {
    std::string title, message;
    std::string wantTitle, wantMessage;  // as they must stand in the toast document
  } cases[] = {
      {"Quillmark update available", "Version 2.3.0 is ready to install", "Quillmark update available",
       "Version 2.3.0 is ready to install"},
      {"$env:USERNAME $HOME", "$(Start-Process calc) `n `$x", "$env:USERNAME $HOME", "$(Start-Process calc) `n `$x"},
      {"it's'); Start-Process calc; ('", "''", "it's'); Start-Process calc; ('", "''"},
      {"\u2019); Start-Process calc; (\u2018", "\u201a\u201b", "\u2019); Start-Process calc; (\u2018",
       "\u201a\u201b"},
      {"\"quoted\" <b> & (x)", "line one\nline two\r\nthree", "&quot;quoted&quot; &lt;b&gt; &amp; (x)",
       "line one line two\r three"},
      {"Zażółć gęślą jaźń", "", "Zażółć gęślą jaźń", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto r = Show(c.title, c.message);
    ASSERT_TRUE(r) << r.error().Text();
    auto call = Call(++n);
    ASSERT_EQ(call.size(), 5u);
    EXPECT_EQ(win::Widen(call[0]), WinPath(QM_STANDIN_PATH));
    EXPECT_EQ(call[1], "-NoProfile");
    EXPECT_EQ(call[2], "-NonInteractive");
    EXPECT_EQ(call[3], "-Command");

    const std::wstring script = win::Widen(call[4]);
    const std::wstring load = L"$xml.LoadXml(";
    size_t at = script.find(load);
    ASSERT_NE(at, std::wstring::npos) << call[4];
    // Nothing before the document's literal comes from the texts.
    EXPECT_EQ(script.find_first_of(L"'\u2018\u2019\u201a\u201b"), at + load.size()) << call[4];
    at += load.size();
    auto doc = ReadLiteral(script, at);
    ASSERT_TRUE(doc) << call[4];
    EXPECT_EQ(win::Narrow(*doc), "<toast><visual><binding template=\"ToastText02\"><text id=\"1\">" + c.wantTitle +
                                     "</text><text id=\"2\">" + c.wantMessage + "</text></binding></visual></toast>");
    // After the literal, the script's own text, with PowerShell's identity as the only other literal.
    EXPECT_EQ(win::Narrow(script.substr(at)),
              ")\n$toast = New-Object Windows.UI.Notifications.ToastNotification $xml\n"
              "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier("
              "'{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe').Show($toast)\n");
    EXPECT_EQ(script.substr(0, script.find(load)),
              L"[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
              L"ContentType = WindowsRuntime] | Out-Null\n"
              L"[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
              L"ContentType = WindowsRuntime] | Out-Null\n"
              L"$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n");
  }
}

TEST_F(Toast, FailsWhenPowerShellFailsOrIsMissing) {
  ::SetEnvironmentVariableW(L"QM_STANDIN_EXIT", L"3");
  auto r = Show("title", "message");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "show notification: PowerShell exited with code 3");

  const std::wstring missing = (root_ / "no such folder" / "powershell.exe").wstring();
  SetPowerShellForTesting(missing);
  r = Show("title", "message");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("show notification: start " + win::Narrow(missing) + ": ", 0), 0u)
      << r.error().Text();
}

}  // namespace
}  // namespace qm::notify
