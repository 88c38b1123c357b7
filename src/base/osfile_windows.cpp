// The file operations on Windows, through the wide-character API so that folders with any letters work
// (user profiles often hold non-ASCII ones). Permission bits have no Windows meaning: files in the
// per-user profile are already readable by their owner alone, so `mode` is not applied.
#include <cerrno>
#include <cstring>
#include <random>

#include "base/osfile.h"
#include "base/win.h"

namespace qm::base {

const Error& ErrNotExist() {
  static const Error e("file does not exist");
  return e;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  if (err == ENOENT) return Error(std::move(text), ErrNotExist());
  return Error(std::move(text));
}

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// INVALID_FILE_ATTRIBUTES when missing.
DWORD Attributes(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

bool IsDirAttr(DWORD a) { return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0; }

Result<void> WriteAll(HANDLE h, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return Fail(win::PathError("write", path, ::GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

Result<void> MkdirAllW(const std::wstring& w, const std::string& path) {
  DWORD a = Attributes(w);
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (IsDirAttr(a)) return {};
    return Fail(win::PathError("mkdir", path, ERROR_DIRECTORY));
  }
  size_t end = w.size();
  while (end > 1 && IsSep(w[end - 1])) --end;
  size_t sep = end == 0 ? std::wstring::npos : w.find_last_of(L"\\/", end - 1);
  // A drive ("C:") or the root of a share is never made here.
  if (sep != std::wstring::npos && sep > 0 && !(sep == 2 && w[1] == L':')) {
    std::wstring parent = w.substr(0, sep);
    auto r = MkdirAllW(parent, win::Narrow(parent));
    if (!r) return r;
  }
  if (!::CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    if (IsDirAttr(Attributes(w))) return {};  // made by someone else meanwhile
    return Fail(win::PathError("mkdir", path, err));
  }
  return {};
}

}  // namespace

Result<void> MkdirAll(const std::string& path, unsigned) { return MkdirAllW(win::Widen(path), path); }

Result<std::string> ReadFile(const std::string& path) {
  win::Handle h(::CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(win::PathError("open", path, ::GetLastError()));
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.Get(), &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &n, nullptr)) return Fail(win::PathError("read", path, ::GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned) {
  std::wstring target = win::Widen(path);
  std::random_device rd;
  std::wstring tmp;
  win::Handle h;
  for (int attempt = 0; attempt < 100 && !h.Valid(); ++attempt) {
    tmp = target + L".tmp-" + std::to_wstring(rd() % 1000000);
    // Write-through: the data is on the disk when WriteFile returns, before the rename can be.
    h.Reset(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
    if (!h.Valid() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!h.Valid()) return Fail(win::PathError("open", path, ::GetLastError()));
  auto fail = [&](Error e) {
    h.Reset();
    ::DeleteFileW(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto r = WriteAll(h.Get(), data, path); !r) return fail(r.error());
  if (!::FlushFileBuffers(h.Get())) return fail(win::PathError("sync", path, ::GetLastError()));
  h.Reset();
  // The replace is one step for the file system, and write-through returns once it is on the disk.
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return Fail(win::PathError("rename", path, err));
  }
  return {};
}

Result<void> AppendFile(const std::string& path, std::string_view data, unsigned) {
  win::Handle h(::CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(win::PathError("open", path, ::GetLastError()));
  return WriteAll(h.Get(), data, path);
}

}  // namespace qm::base
