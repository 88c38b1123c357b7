// The Windows tray's window as other code in the process finds it (the tests do): its class, the icon's id
// and callback message in the notification area, and the window properties holding the icon now shown and the menu.
// Windows files only.
#pragma once

#include <windows.h>

namespace qm::tray::win {

inline constexpr wchar_t kWindowClass[] = L"QuillmarkTray";
inline constexpr UINT kIconId = 1;
// The notification area's messages about the icon (NOTIFYICON_VERSION_4: the event in LOWORD(lParam)).
inline constexpr UINT kCallbackMessage = WM_APP + 1;
// The HICON handed to the notification area last and the popup menu's HMENU; owned by the tray, gone with
// its window.
inline constexpr wchar_t kIconProperty[] = L"QuillmarkTrayIcon";
inline constexpr wchar_t kMenuProperty[] = L"QuillmarkTrayMenu";

}  // namespace qm::tray::win
