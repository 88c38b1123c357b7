// The serial ports that Windows registers: the string values under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, in
// the registry's own order (stable while the ports do not change).
#include "base/win.h"
#include "wire/wire.h"

namespace qm::wire {

base::Result<std::vector<std::string>> ListSerialPorts() {
  std::vector<std::string> ports;
  HKEY key = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ports;  // no serial ports at all
  if (rc != ERROR_SUCCESS) return base::Fail(ErrEnumeratingPorts());
  struct KeyGuard {
    HKEY k;
    ~KeyGuard() { ::RegCloseKey(k); }
  } guard{key};
  DWORD maxName = 0, maxData = 0;
  if (::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData, nullptr,
                         nullptr) != ERROR_SUCCESS) {
    return base::Fail(ErrEnumeratingPorts());
  }
  // The registry counts the longest name in characters without its null but the longest value in
  // bytes, hence the two sums: "COM10" with its null is 12 bytes and gets 7 characters.
  std::wstring name(maxName + 1, L'\0');
  std::wstring data(maxData / sizeof(wchar_t) + 1, L'\0');
  for (DWORD i = 0;; ++i) {
    // RegEnumValueW replaces both lengths with what it wrote, so they are set to the full buffer
    // sizes each round; otherwise a short value would leave too little room for a longer one after
    // it.
    DWORD nameLen = static_cast<DWORD>(name.size());
    DWORD dataLen = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    DWORD type = 0;
    rc = ::RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &dataLen);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return base::Fail(ErrEnumeratingPorts());
    if (type != REG_SZ) continue;
    // The length comes back in bytes, and a stored string may or may not include its null, so
    // trailing nulls are cut before the conversion.
    std::wstring_view v(data.data(), dataLen / sizeof(wchar_t));
    while (!v.empty() && v.back() == L'\0') v.remove_suffix(1);
    if (!v.empty()) ports.push_back(base::win::Narrow(v));
  }
  return ports;
}

}  // namespace qm::wire
