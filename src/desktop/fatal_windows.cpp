#include <windows.h>

#include "base/win.h"
#include "desktop/fatal.h"

namespace qm::desktop {

void ShowFatal(std::string_view line) {
  // A console, file or pipe reads the line already; no handle (or one of no known type) means nobody does.
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE && ::GetFileType(err) != FILE_TYPE_UNKNOWN) return;
  ::MessageBoxW(nullptr, base::win::Widen(line).c_str(), L"Quillmark", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace qm::desktop
