// The tray on Windows: an icon in the notification area (Shell_NotifyIconW) owned by a hidden window on a
// thread of its own, which runs that window's message loop and its popup menu. The window is a top-level
// one that is never shown rather than a message-only one: message-only windows get no broadcasts, and a
// restarted Explorer asks for the icons again by broadcasting "TaskbarCreated". Other threads hand work to
// the window with SendMessageW, so a title or icon has been applied when their call returns.
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/win.h"
#include "tray/facility.h"
#include "tray/tray_windows.h"

namespace qm::tray {

namespace {

using namespace qm::tray::win;

// Runs the std::function<void()> that wParam points to, on the window's thread.
constexpr UINT kInvokeMessage = WM_APP + 2;
// Ends any open menu and destroys the window, which ends the loop.
constexpr UINT kQuitMessage = WM_APP + 3;
// Menu command ids are item ids from here on; 0 stays free, as TrackPopupMenu reports "nothing chosen" so.
constexpr UINT kFirstCommand = 100;

// A menu text shows "&" as the next letter's underline; the titles mean it literally.
std::wstring MenuText(const std::string& title) {
  std::wstring out;
  for (wchar_t c : base::win::Widen(title)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The icon of a single-image ICO: its directory entry gives the image's length and offset, and the image
// (a PNG) is what CreateIconFromResourceEx takes.
base::Result<HICON> IconFromICO(const std::vector<uint8_t>& ico) {
  if (ico.size() < 22) return base::Fail("icon: the ICO has no directory entry");
  uint32_t size = LE32(ico, 14), offset = LE32(ico, 18);
  if (offset > ico.size() || size > ico.size() - offset) return base::Fail("icon: the ICO's image lies outside it");
  HICON h = ::CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + offset), size, TRUE, 0x00030000, 0, 0,
                                       LR_DEFAULTCOLOR);
  if (!h) return base::Fail(base::win::SysError("icon: CreateIconFromResourceEx", ::GetLastError()));
  return h;
}

class WindowsTray final : public Facility {
 public:
  explicit WindowsTray(logging::Logger log) : log_(std::move(log)) {}
  ~WindowsTray() override { Quit(); }

  base::Result<void> Run(Hooks hooks) override {
    hooks_ = std::move(hooks);
    std::promise<base::Result<void>> created;
    auto made = created.get_future();
    thread_ = std::thread([this, &created] { Loop(created); });
    auto r = made.get();
    if (!r) thread_.join();
    return r;
  }

  void Quit() override {
    HWND hwnd;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!running_) return;
      running_ = false;
      hwnd = hwnd_;
    }
    // Posted, not sent: a menu open on the window's thread ends first (see kQuitMessage).
    ::PostMessageW(hwnd, kQuitMessage, 0, 0);
    // Quit is not called from the window's thread: the hooks it runs hand every action to other threads.
    thread_.join();
  }

  void SetTooltip(const std::string& text) override {
    std::wstring w = base::win::Widen(text);
    tip_ = w.substr(0, std::size(NOTIFYICONDATAW{}.szTip) - 1);
    if (added_) Notify(NIM_MODIFY, NIF_TIP | NIF_SHOWTIP);
  }

  ItemId AddItem(const std::string& title, bool enabled) override {
    ItemId id = items_++;
    ::AppendMenuW(menu_, MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED), kFirstCommand + id, MenuText(title).c_str());
    return id;
  }

  void AddSeparator() override { ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr); }

  void SetIcon(const Picture& p) override {
    auto ico = encodeICO(p);
    if (!ico) {
      log_.Error("tray icon not made", {{"error", ico.error()}});
      return;
    }
    Invoke([this, &ico] {
      auto icon = IconFromICO(*ico);
      if (!icon) {
        log_.Error("tray icon not made", {{"error", icon.error()}});
        return;
      }
      HICON old = icon_;
      icon_ = *icon;
      ::SetPropW(hwnd_, kIconProperty, icon_);
      if (added_) Notify(NIM_MODIFY, NIF_ICON);
      if (old) ::DestroyIcon(old);
    });
  }

  void SetTitle(ItemId item, const std::string& title) override {
    Invoke([this, item, &title] {
      if (item < 0 || item >= items_) return;
      std::wstring text = MenuText(title);
      MENUITEMINFOW mii{.cbSize = sizeof mii, .fMask = MIIM_STRING, .dwTypeData = text.data()};
      ::SetMenuItemInfoW(menu_, kFirstCommand + item, FALSE, &mii);
    });
  }

 private:
  // Runs fn on the window's thread and returns once it ran; dropped once the tray has quit.
  void Invoke(const std::function<void()>& fn) {
    HWND hwnd;
    DWORD thread;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!running_) return;
      hwnd = hwnd_;
      thread = threadId_;
    }
    if (::GetCurrentThreadId() == thread) {
      fn();
      return;
    }
    ::SendMessageW(hwnd, kInvokeMessage, reinterpret_cast<WPARAM>(&fn), 0);
  }

  void Loop(std::promise<base::Result<void>>& created) {
    if (auto r = Create(); !r) {
      created.set_value(base::Fail(r.error()));
      return;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      running_ = true;
      threadId_ = ::GetCurrentThreadId();
    }
    created.set_value({});
    hooks_.Ready();
    // The icon comes after the menu, so a click never finds a half-built one.
    Add();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  base::Result<void> Create() {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{.cbSize = sizeof wc, .lpfnWndProc = &WndProc, .hInstance = inst, .lpszClassName = kWindowClass};
    // A tray made earlier in this process registered the class already.
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return base::Fail(base::win::SysError("tray: RegisterClassExW", ::GetLastError()));
    }
    HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Quillmark", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, inst, this);
    if (!hwnd) return base::Fail(base::win::SysError("tray: CreateWindowExW", ::GetLastError()));
    menu_ = ::CreatePopupMenu();
    if (!menu_) {
      DWORD code = ::GetLastError();
      ::DestroyWindow(hwnd);
      return base::Fail(base::win::SysError("tray: CreatePopupMenu", code));
    }
    ::SetPropW(hwnd, kMenuProperty, menu_);
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // An agent started elevated (after an update's installer) would not hear a non-elevated Explorer's
    // broadcast otherwise.
    ::ChangeWindowMessageFilterEx(hwnd, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    std::lock_guard<std::mutex> g(mu_);
    hwnd_ = hwnd;
    return {};
  }

  // Puts the icon into the notification area; at log-on that may not be up yet, and its "TaskbarCreated"
  // brings the icon in then.
  void Add() {
    added_ = Notify(NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!added_) {
      log_.Warn("system tray unavailable", {{"error", base::win::ErrorText(::GetLastError())}});
      return;
    }
    NOTIFYICONDATAW nid = Data(0);
    nid.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
    log_.Info("tray registered");
  }

  NOTIFYICONDATAW Data(UINT flags) const {
    NOTIFYICONDATAW nid{.cbSize = sizeof nid, .hWnd = hwnd_, .uID = kIconId, .uFlags = flags};
    nid.uCallbackMessage = kCallbackMessage;
    nid.hIcon = icon_;
    tip_.copy(nid.szTip, tip_.size());
    return nid;
  }

  bool Notify(DWORD op, UINT flags) {
    NOTIFYICONDATAW nid = Data(flags);
    return ::Shell_NotifyIconW(op, &nid);
  }

  void ShowMenu(int x, int y) {
    // The menu closes when the user clicks elsewhere only if its window is in the foreground, and it needs a
    // message after it to close for good (the documented pair around TrackPopupMenu for notification icons).
    ::SetForegroundWindow(hwnd_);
    UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    ::TrackPopupMenuEx(menu_, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, x, y, hwnd_, nullptr);
    ::PostMessageW(hwnd_, WM_NULL, 0, 0);
  }

  void Teardown() {
    if (added_) Notify(NIM_DELETE, 0);
    added_ = false;
    ::RemovePropW(hwnd_, kIconProperty);
    ::RemovePropW(hwnd_, kMenuProperty);
    ::DestroyMenu(menu_);
    menu_ = nullptr;
    if (icon_) ::DestroyIcon(icon_);
    icon_ = nullptr;
    ::PostQuitMessage(0);
  }

  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kInvokeMessage:
        (*reinterpret_cast<const std::function<void()>*>(wp))();
        return 0;
      case kQuitMessage:
        ::EndMenu();
        ::DestroyWindow(hwnd_);
        return 0;
      case WM_DESTROY:
        Teardown();
        return 0;
      case kCallbackMessage:
        switch (LOWORD(lp)) {
          case NIN_SELECT:
          case NIN_KEYSELECT:
            hooks_.Activated();
            break;
          case WM_CONTEXTMENU:
            ShowMenu(GET_X_LPARAM(wp), GET_Y_LPARAM(wp));
            break;
        }
        return 0;
      case WM_COMMAND: {
        int id = static_cast<int>(LOWORD(wp)) - static_cast<int>(kFirstCommand);
        if (HIWORD(wp) == 0 && id >= 0 && id < items_) hooks_.Clicked(id);
        return 0;
      }
    }
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      Add();
      return 0;
    }
    return ::DefWindowProcW(hwnd_, msg, wp, lp);
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<WindowsTray*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      self->hwnd_ = hwnd;
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<WindowsTray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->Handle(msg, wp, lp);
  }

  const logging::Logger log_;

  std::mutex mu_;
  bool running_ = false;  // guarded by mu_: work may be handed to the window
  HWND hwnd_ = nullptr;   // set under mu_ before running_; the window's thread reads it freely
  DWORD threadId_ = 0;    // the window's thread, likewise

  Hooks hooks_;  // set before the thread starts
  std::thread thread_;

  // The window's thread's own.
  HMENU menu_ = nullptr;
  ItemId items_ = 0;
  HICON icon_ = nullptr;
  std::wstring tip_;
  bool added_ = false;
  UINT taskbarCreated_ = 0;
};

}  // namespace

std::unique_ptr<Facility> NewFacility(logging::Logger log) { return std::make_unique<WindowsTray>(std::move(log)); }

}  // namespace qm::tray
