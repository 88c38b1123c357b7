// Waiting for what a Windows stand-in program records in its folder. Wine's change notifications are not
// enough on their own: under load it folded a write into the notice of the file's creation, and showed a
// renamed file a moment before its contents could be read. So the wait wakes on the folder's notices and at
// least every 100 ms, and asks the caller's condition each time.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace qm::testsupport {

// True once done() holds; false when it did not within limit (a bound for a broken program, not a measure).
inline bool WaitInRecordFolder(const std::filesystem::path& dir, const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  HANDLE change = ::FindFirstChangeNotificationW(
      dir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (change == INVALID_HANDLE_VALUE) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < end) {
    if (::WaitForSingleObject(change, 100) == WAIT_OBJECT_0) ::FindNextChangeNotification(change);
  }
  ::FindCloseChangeNotification(change);
  return ok;
}

}  // namespace qm::testsupport
