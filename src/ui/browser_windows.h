// The window on Windows: the agent's page in a browser's app mode. Microsoft Edge, else Google Chrome, runs
// the page as an app window with a profile folder of the agent's own; without either the default browser
// opens it; with no browser at all the user is told so in a message box. Each start gets a fresh
// single-use ticket address, which the page server exchanges on first load for the session cookie.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "ui/window.h"

namespace qm::ui {

// Shown when there is no browser to open the page with.
inline constexpr std::string_view kNoBrowserText =
    "Quillmark shows its window in Microsoft Edge or Google Chrome, and no web browser was found on this "
    "computer. Install Microsoft Edge, then choose \"Open window\" in the tray again.";

struct BrowserWindowOptions {
  std::string Browser;  // msedge.exe or chrome.exe; empty: the default browser
  std::string Profile;  // the app window's profile folder
  std::function<std::string()> TicketURL;
  logging::Logger Log{logging::Default()};
  // Shows a text to the user and returns when it is dismissed. Called on a thread of the window's own; the
  // window's end closes a message box that is still up. Default: a message box.
  std::function<void(const std::string&)> TellUser;
  // Opens an address with the default browser; false when there is none. Default: ShellExecuteW.
  std::function<bool(const std::string&)> OpenURL;
};

std::unique_ptr<Window> NewBrowserWindow(BrowserWindowOptions o);

// Where Edge and Chrome are looked for, in order: the App Paths keys (machine, then user) for msedge.exe,
// then the Program Files folders for Edge; the same for chrome.exe, with the user's local program folder.
// The first that exists.
std::string FindBrowser();

}  // namespace qm::ui
