// Helpers for the Windows implementation files only (never included by the core): UTF-8 text converted to
// and from the wide-character APIs at the edges, system error texts, owned handles.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::base::win {

// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view wide);

// The system's message for an error code, without the trailing line break and full stop
// ("The system cannot find the file specified").
std::string ErrorText(DWORD code);
// "<op>: <message>".
Error SysError(std::string_view op, DWORD code);
// "<op> <path>: <message>"; a missing file or folder keeps ErrNotExist() reachable.
Error PathError(std::string_view op, std::string_view path, DWORD code);

// An environment variable in UTF-8; empty when unset.
std::string Getenv(std::string_view name);

// The folder of the running executable (no trailing separator), or empty.
std::wstring ExeFolder();

// One argument as the Windows command line carries it (the rules of CommandLineToArgvW and the C runtime):
// unchanged unless it is empty or holds a blank, a tab or a double quote; then in double quotes, with
// backslashes before a quote (or the closing quote) doubled.
std::wstring QuoteArg(std::wstring_view arg);

// Closes the handle when it goes away. Both INVALID_HANDLE_VALUE and null mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (Valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace qm::base::win
