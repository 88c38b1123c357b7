// The Windows window launcher against stand-in msedge.exe and chrome.exe programs that record their
// arguments, and one agent per settings folder through the named pipe. Runs under Wine, where no real
// browser is installed.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "base/context.h"
#include "base/paths.h"
#include "base/win.h"
#include "printing/capture_log.h"
#include "support/record_wait_windows.h"
#include "ui/browser_windows.h"
#include "ui/instance.h"
#include "ui/pageserver.h"

using namespace qm;
using base::Context;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The build writes Unix paths; Wine shows the Unix root as drive Z:.
std::string WinPath(std::string unix) {
  for (auto& c : unix) c = c == '/' ? '\\' : c;
  return "Z:" + unix;
}

const std::string kStandin = WinPath(QM_STANDIN_PATH);
constexpr wchar_t kUserAppPaths[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring w = base::win::Widen(name);
  ::SetEnvironmentVariableW(w.c_str(), value ? base::win::Widen(*value).c_str() : nullptr);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A folder of its own for each test, named with blanks and Polish letters as user folders often are; the
// Program Files variables lead into it and the user's App Paths keys for the browsers are the test's.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / base::FsPath(std::string("qm-desktop ") + info->name() + " zażółć");
    fs::remove_all(root_);
    fs::create_directories(root_ / "record");
    for (const char* v : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
      fs::create_directories(root_ / v);
      SetEnv(v, Root(v));
    }
    SetEnv("QM_STANDIN_RECORD", Root("record"));
    ClearAppPaths();
  }
  void TearDown() override {
    ClearAppPaths();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void ClearAppPaths() {
    for (const wchar_t* exe : {L"msedge.exe", L"chrome.exe"}) {
      ::RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kUserAppPaths) + exe).c_str());
    }
  }

  std::string Root(const std::string& sub = "") const {
    return base::PathText(sub.empty() ? root_ : root_ / base::FsPath(sub));
  }
  // Puts the stand-in at <root>/<sub> (a file path) and gives that path.
  std::string Install(const std::string& sub) const {
    fs::path p = (root_ / base::FsPath(sub)).make_preferred();
    fs::create_directories(p.parent_path());
    fs::copy_file(base::FsPath(kStandin), p, fs::copy_options::overwrite_existing);
    return base::PathText(p);
  }
  static void RegisterAppPath(const wchar_t* exe, const std::string& value) {
    std::wstring v = base::win::Widen(value);
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, (std::wstring(kUserAppPaths) + exe).c_str(), nullptr, REG_SZ,
                                v.c_str(), static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  // The arguments of the stand-in's call n, once it has written them all (the last is known).
  std::optional<std::vector<std::string>> WaitCall(int n, const std::string& last) {
    fs::path file = root_ / "record" / ("call-" + std::to_string(n) + ".args");
    std::vector<std::string> lines;
    bool whole = testsupport::WaitInRecordFolder(root_ / "record", [&] {
      lines = Lines(ReadAll(file));
      return !lines.empty() && lines.back() == last;
    });
    if (!whole) return std::nullopt;
    return lines;
  }

  fs::path root_;
};

TEST_F(DesktopTest, FindsEdgeBeforeChromeInTheStandardPlaces) {
  EXPECT_EQ(ui::FindBrowser(), "") << "nothing installed";

  std::string localChrome = Install("LOCALAPPDATA/Google/Chrome/Application/chrome.exe");
  EXPECT_EQ(ui::FindBrowser(), localChrome);
  std::string chrome = Install("ProgramFiles/Google/Chrome/Application/chrome.exe");
  EXPECT_EQ(ui::FindBrowser(), chrome) << "the machine's Chrome before the user's";
  std::string edge = Install("ProgramFiles(x86)/Microsoft/Edge/Application/msedge.exe");
  EXPECT_EQ(ui::FindBrowser(), edge) << "Edge before Chrome";

  // An App Paths key names the program, quoted or not; one that names a missing file is passed over.
  RegisterAppPath(L"msedge.exe", Root("nowhere/msedge.exe"));
  EXPECT_EQ(ui::FindBrowser(), edge);
  std::string registered = Install("Program Files Użytkownika/Edge ąę/msedge.exe");
  RegisterAppPath(L"msedge.exe", "\"" + registered + "\"");
  EXPECT_EQ(ui::FindBrowser(), registered);
}

// A page server whose tickets the window hands out.
struct Page {
  Page() {
    auto s = ui::ListenPage({.Log = log.Logger()}, [](std::string_view, const base::Json&) -> base::Result<base::Json> {
      return base::Json();
    });
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    if (s) server = std::move(*s);
  }
  testsupport::CaptureLog log;
  std::unique_ptr<ui::PageServer> server;
};

TEST_F(DesktopTest, OpensThePageAsAnAppWindowWithAFreshTicketEachTime) {
  Page page;
  ASSERT_TRUE(page.server);
  std::string browser = Install("Program Files/Microsoft Edge ąę/msedge.exe");
  std::string profile = Root("Dane aplikacji Łódź/kv-printer/browser-profile");
  testsupport::CaptureLog log;
  std::vector<std::string> told, opened;
  auto window = ui::NewBrowserWindow({.Browser = browser,
                                      .Profile = profile,
                                      .TicketURL = [&] { return page.server->TicketURL(); },
                                      .Log = log.Logger(),
                                      .TellUser = [&](const std::string& t) { told.push_back(t); },
                                      .OpenURL = [&](const std::string& u) { opened.push_back(u); return true; }});
  const std::string last = "--no-default-browser-check";
  const std::regex ticket("--app=http://127\\.0\\.0\\.1:" + std::to_string(page.server->Port()) + "/\\?ticket=[0-9a-f]{32,}");

  window->Show();
  auto first = WaitCall(1, last);
  ASSERT_TRUE(first) << "the browser was not started";
  ASSERT_EQ(first->size(), 4u);
  EXPECT_TRUE(std::regex_match((*first)[0], ticket)) << (*first)[0];
  EXPECT_EQ((*first)[1], "--user-data-dir=" + profile);
  EXPECT_EQ((*first)[2], "--no-first-run");

  // The stand-in has ended, so there is no window to bring forward: a new one with a new ticket.
  window->Show();
  auto second = WaitCall(2, last);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::regex_match((*second)[0], ticket)) << (*second)[0];
  EXPECT_NE((*second)[0], (*first)[0]) << "a ticket works once";
  window.reset();

  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(opened.empty());
  // Nothing secret in the log.
  for (const auto& l : log.Lines()) {
    for (const auto& [k, v] : l.Attrs) EXPECT_EQ(v.find("ticket"), std::string::npos) << l.Message << " " << k;
  }
}

TEST_F(DesktopTest, WithoutEdgeOrChromeTheDefaultBrowserElseAMessageBox) {
  Page page;
  ASSERT_TRUE(page.server);
  struct Case {
    std::string name;
    std::string browser;
    bool defaultBrowser;
    bool opened, told;
  };
  const std::vector<Case> cases = {
      {"default browser", "", true, true, false},
      {"browser gone since it was found", Root("gone/msedge.exe"), true, true, false},
      {"no browser at all", "", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> told;
    std::vector<std::string> opened;
    testsupport::CaptureLog log;
    auto window = ui::NewBrowserWindow({.Browser = c.browser,
                                        .Profile = Root("profile"),
                                        .TicketURL = [&] { return page.server->TicketURL(); },
                                        .Log = log.Logger(),
                                        .TellUser = [&](const std::string& t) { told.set_value(t); },
                                        .OpenURL = [&](const std::string& u) {
                                          opened.push_back(u);
                                          return c.defaultBrowser;
                                        }});
    window->Show();
    auto box = told.get_future();
    if (c.told) {
      ASSERT_EQ(box.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(box.get(), ui::kNoBrowserText);
      EXPECT_EQ(log.WithMessage("cannot show the window").size(), 1u);
    }
    window.reset();  // the box's thread has ended
    if (!c.told) {
      EXPECT_NE(box.wait_for(0s), std::future_status::ready);
    }
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with("http://127.0.0.1:" + std::to_string(page.server->Port()) + "/?ticket="))
        << opened[0];
  }
}

// The box's modal loop here is the test's own (Wine without a display fails MessageBoxW at once): it ends,
// as a message box's does, when its thread's queue gets WM_QUIT.
TEST_F(DesktopTest, TheWindowsEndClosesAMessageBoxStillUp) {
  std::promise<void> up;
  bool ended = false;
  auto window = ui::NewBrowserWindow({.Profile = Root("profile"),
                                      .TicketURL = [] { return std::string("http://127.0.0.1:1/?ticket=00"); },
                                      .TellUser =
                                          [&](const std::string&) {
                                            up.set_value();
                                            MSG m;
                                            while (::GetMessageW(&m, nullptr, 0, 0) > 0) ::DispatchMessageW(&m);
                                            ended = true;
                                          },
                                      .OpenURL = [](const std::string&) { return false; }});
  window->Show();
  window->Show();  // one box at a time
  ASSERT_EQ(up.get_future().wait_for(30s), std::future_status::ready);
  window.reset();
  EXPECT_TRUE(ended);
}

TEST_F(DesktopTest, ASecondLaunchAsksTheFirstToShowItsWindow) {
  std::string dir = Root("Użytkownik/kv-printer");
  fs::create_directories(base::FsPath(dir));
  auto first = ui::Claim(dir);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  auto second = ui::Claim(dir);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second) << "the folder is taken";

  // Asked before the first serves: the request waits for it.
  std::promise<void> shown;
  auto early = std::async(std::launch::async, [&] {
    auto limit = Context::WithTimeout(Context::Background(), 30s);
    return ui::AskToShow(limit.ctx, dir);
  });
  int shows = 0;
  ASSERT_TRUE((*first)->Serve([&] {
    if (++shows == 2) shown.set_value();
  }));
  auto r = early.get();
  EXPECT_TRUE(r) << r.error().Text();
  // The same folder written another way reaches the same agent.
  std::string other = Root("UŻYTKOWNIK/KV-PRINTER/");
  auto limit = Context::WithTimeout(Context::Background(), 30s);
  r = ui::AskToShow(limit.ctx, other);
  EXPECT_TRUE(r) << r.error().Text();
  ASSERT_EQ(shown.get_future().wait_for(30s), std::future_status::ready);

  first->reset();  // the serving thread ends
  EXPECT_FALSE(ui::AskToShow(limit.ctx, dir)) << "nobody answers once the agent has gone";
  auto again = ui::Claim(dir);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again) << "the folder is free again";
}

TEST_F(DesktopTest, AskingAnAgentThatDoesNotAnswerEndsAtTheDeadline) {
  std::string dir = Root("kv-printer");
  fs::create_directories(base::FsPath(dir));
  auto first = ui::Claim(dir);  // claimed, never serving
  ASSERT_TRUE(first && *first);
  auto limit = Context::WithTimeout(Context::Background(), 300ms);
  auto r = ui::AskToShow(limit.ctx, dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");

  auto none = Context::WithTimeout(Context::Background(), 30s);
  r = ui::AskToShow(none.ctx, Root("elsewhere"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("open the agent's pipe"), std::string::npos) << r.error().Text();
}

}  // namespace
