// The Windows tray through the Win32 calls: the icon in the notification area (Wine's Explorer hosts it),
// its picture read back from the icon handle, the menu read item by item, clicks sent as the
// notification area and the menu send them, Explorer's restart broadcast, and the icon gone after Stop.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/win.h"
#include "support/icon_pixels_windows.h"
#include "i18n/i18n.h"
#include "printing/capture_log.h"
#include "tray/icon.h"
#include "tray/tray.h"
#include "tray/tray_windows.h"

namespace qm::tray {
namespace {

struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> n;
  std::function<void()> Count(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> g(mu);
      n[name]++;
      cv.notify_all();
    };
  }
  // A bound for a broken tray, not a measured time.
  bool Wait(const std::string& name, int atLeast) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return n[name] >= atLeast; });
  }
};

// Whether the notification area holds the tray's icon: modifying an icon it does not know fails.
bool InNotificationArea(HWND hwnd) {
  NOTIFYICONDATAW nid{.cbSize = sizeof nid, .hWnd = hwnd, .uID = win::kIconId};
  return ::Shell_NotifyIconW(NIM_MODIFY, &nid);
}

// The picture of the icon the tray shows now, read back through GDI.
Picture ShownIcon(HWND hwnd) {
  auto icon = static_cast<HICON>(::GetPropW(hwnd, win::kIconProperty));
  if (!icon) return {};
  return testsupport::IconPicture(icon);
}

struct MenuItem {
  std::string Title;  // "-" for a separator
  bool Enabled = false;
  UINT Command = 0;
  bool operator==(const MenuItem&) const = default;
};

std::vector<MenuItem> ReadMenu(HMENU menu) {
  std::vector<MenuItem> out;
  for (int i = 0, n = ::GetMenuItemCount(menu); i < n; i++) {
    wchar_t text[256] = {};
    MENUITEMINFOW mii{.cbSize = sizeof mii, .fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING,
                      .dwTypeData = text, .cch = std::size(text)};
    if (!::GetMenuItemInfoW(menu, i, TRUE, &mii)) return {};
    if (mii.fType & MFT_SEPARATOR) {
      out.push_back({"-", false, 0});
    } else {
      out.push_back({base::win::Narrow(text), !(mii.fState & MFS_DISABLED), mii.wID});
    }
  }
  return out;
}

std::vector<std::string> Titles(HMENU menu) {
  std::vector<std::string> out;
  for (auto& it : ReadMenu(menu)) out.push_back(it.Title);
  return out;
}

TEST(WindowsTray, IconMenuClicksAndRemoval) {
  i18n::Translator tr;
  tr.SetLanguage("en");
  testsupport::CaptureLog log;
  Calls calls;
  auto tray = New({.Show = calls.Count("show"),
                   .TestCash = calls.Count("test"),
                   .Reconnect = calls.Count("reconnect"),
                   .OpenLogs = calls.Count("logs"),
                   .Quit = calls.Count("quit"),
                   .Ready = calls.Count("ready")},
                  tr, log.Logger());
  auto started = tray->Start();
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(calls.Wait("ready", 1));
  // The icon goes into the notification area just after the menu is ready, on the tray's thread.
  ASSERT_TRUE(log.WaitFor("tray registered", std::chrono::seconds(30)));

  HWND hwnd = ::FindWindowW(win::kWindowClass, nullptr);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  EXPECT_TRUE(InNotificationArea(hwnd));
  EXPECT_EQ(ShownIcon(hwnd).Pix, renderIcon("warn").Pix) << "amber before the first status";

  auto menu = static_cast<HMENU>(::GetPropW(hwnd, win::kMenuProperty));
  ASSERT_TRUE(::IsMenu(menu));
  auto items = ReadMenu(menu);
  ASSERT_EQ(items.size(), 10u);
  const std::vector<std::pair<std::string, bool>> want = {
      {"Print server: …", false}, {"Cash server: …", false}, {"ELZAB register: …", false}, {"-", false},
      {"Open window", true},      {"Test register", true},   {"Reconnect", true},          {"Show logs", true},
      {"-", false},               {"Quit", true}};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(items[i].Title, want[i].first) << i;
    EXPECT_EQ(items[i].Enabled, want[i].second) << i;
  }
  // A chosen item reaches its owner as WM_COMMAND; a left click on the icon as NIN_SELECT.
  ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(items[6].Command, 0), 0);
  ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(items[9].Command, 0), 0);
  ::PostMessageW(hwnd, win::kCallbackMessage, MAKEWPARAM(40, 40), MAKELPARAM(NIN_SELECT, win::kIconId));
  EXPECT_TRUE(calls.Wait("reconnect", 1));
  EXPECT_TRUE(calls.Wait("quit", 1));
  EXPECT_TRUE(calls.Wait("show", 1));
  // A click on a status line is no command.
  ::SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(items[0].Command, 0), 0);
  {
    std::lock_guard<std::mutex> g(calls.mu);
    EXPECT_EQ(calls.n["test"] + calls.n["logs"], 0);
  }

  struct Case {
    std::string printer, cash;
    bool elzab;
    std::string state, printerLine, elzabLine;
  };
  for (const Case& c : std::vector<Case>{
           {"connected", "connected", true, "ok", "Print server: connected", "ELZAB register: connected"},
           {"error", "connected", false, "problem", "Print server: error", "ELZAB register: waiting"},
           {"connecting", "disconnected", false, "warn", "Print server: connecting…", "ELZAB register: waiting"},
       }) {
    tray->SetStatus(c.printer, c.cash, c.elzab);
    EXPECT_EQ(ShownIcon(hwnd).Pix, renderIcon(c.state).Pix) << c.state;
    auto titles = Titles(menu);
    ASSERT_EQ(titles.size(), 10u);
    EXPECT_EQ(titles[0], c.printerLine);
    EXPECT_EQ(titles[2], c.elzabLine);
  }

  tr.SetLanguage("ru");
  tray->Retranslate();
  auto titles = Titles(menu);
  ASSERT_EQ(titles.size(), 10u);
  EXPECT_EQ(titles[0], "Сервер печати: подключение…");
  EXPECT_EQ(titles[9], "Выйти");

  // Explorer restarted: the icon is gone until the tray hears the broadcast that asks for icons again.
  NOTIFYICONDATAW gone{.cbSize = sizeof gone, .hWnd = hwnd, .uID = win::kIconId};
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &gone));
  ASSERT_FALSE(InNotificationArea(hwnd));
  ::SendMessageTimeoutW(HWND_BROADCAST, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_NORMAL, 30000,
                        nullptr);
  EXPECT_TRUE(InNotificationArea(hwnd));

  tray->Stop();
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_FALSE(InNotificationArea(hwnd));
  tray->Stop();
}

}  // namespace
}  // namespace qm::tray
