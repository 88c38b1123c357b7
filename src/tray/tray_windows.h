// The Windows tray's window as other code in the process finds it (the tests do): its class, the icon's id
// and callback message in the notification area, and the window property holding the icon now shown.
// Windows files only.
#pragma once

#include <windows.h>

namespace qm::tray::win {

inline constexpr wchar_t kWindowClass[] = L"QuillmarkTray";
inline constexpr UINT kIconId = 1;
// The notification area's messages about the icon (NOTIFYICON_VERSION_4: the event in LOWORD(lParam)).
inline constexpr UINT kCallbackMessage = WM_APP + 1;
// The HICON handed to the notification area last; owned by the tray, gone with its window.
inline constexpr wchar_t kIconProperty[] = L"QuillmarkTrayIcon";

}  // namespace qm::tray::win
