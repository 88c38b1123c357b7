// Autostart on Windows: the value "Quillmark" under the per-user Run key, holding the quoted path of the
// running executable and "--hidden".
#include "autostart/autostart.h"
#include "base/win.h"

namespace qm::autostart {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValue[] = L"Quillmark";

// Closes the key on every return path; the null default marks a key that was never opened.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) ::RegCloseKey(h);
  }
};

// Registry functions return their error code directly instead of through GetLastError, so it is
// passed in.
base::Error RegError(std::string_view op, LSTATUS rc) { return base::win::SysError(op, static_cast<DWORD>(rc)); }

}  // namespace

// Asks for the size first and the data second; a value deleted between the two calls still reads
// as off. The path is not compared, so any non-empty string counts as enabled.
base::Result<bool> Enabled() {
  Key k;
  if (LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &k.h); rc != ERROR_SUCCESS) {
    return base::Fail(RegError("open Run key", rc));
  }
  // Either string type counts: Windows runs both. The data is read whole, as text that always ends.
  constexpr DWORD kStrings = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  LSTATUS rc = ::RegGetValueW(k.h, nullptr, kValue, kStrings, nullptr, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc == ERROR_UNSUPPORTED_TYPE) return base::Fail("read autostart value: not a string");
  if (rc != ERROR_SUCCESS) return base::Fail(RegError("read autostart value", rc));
  // The size is in bytes: 40 bytes give 20 characters plus one spare, so 21, and size is then
  // reset to the buffer's 42 bytes.
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  rc = ::RegGetValueW(k.h, nullptr, kValue, kStrings, nullptr, data.data(), &size);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return base::Fail(RegError("read autostart value", rc));
  return data[0] != L'\0';
}

base::Result<void> Enable() {
  wchar_t path[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, path, 32768);
  // A path that does not fit makes the call return the full buffer size, so 32768 is a failure
  // too.
  if (n == 0 || n >= 32768) return base::Fail(base::win::SysError("find the executable", ::GetLastError()));
  // The quotes keep a path with spaces together as one argument.
  std::wstring data = L"\"" + std::wstring(path, n) + L"\" --hidden";
  Key k;
  if (LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k.h, nullptr);
      rc != ERROR_SUCCESS) {
    return base::Fail(base::Error::Wrap("open Run key", RegError("RegCreateKeyExW", rc)));
  }
  // The byte count includes the terminator that REG_SZ data needs: 10 characters are written as 22
  // bytes.
  LSTATUS rc = ::RegSetValueExW(k.h, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return base::Fail(RegError("write autostart value", rc));
  return {};
}

base::Result<void> Disable() {
  Key k;
  if (LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &k.h); rc != ERROR_SUCCESS) {
    return base::Fail(RegError("open Run key", rc));
  }
  LSTATUS rc = ::RegDeleteValueW(k.h, kValue);
  // A value that is already gone counts as success, so a repeated call does no harm.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return base::Fail(RegError("delete autostart value", rc));
  return {};
}

}  // namespace qm::autostart
