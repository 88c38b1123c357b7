// Autostart on Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/quillmark.desktop (by default under
// ~/.config), that runs the current executable with "--hidden". The entry carries "X-Quillmark=true" so that
// a file of the same name that someone else wrote is never taken for ours.
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "autostart/autostart.h"
#include "base/osfile.h"

namespace qm::autostart {

namespace {

constexpr const char* kGroup = "Desktop Entry";
constexpr const char* kMarker = "X-Quillmark";

base::Result<std::string> Dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::string(x) + "/autostart";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return base::Fail("autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  return std::string(home) + "/.config/autostart";
}

base::Result<std::string> Path() {
  auto d = Dir();
  if (!d) return d;
  return *d + "/quillmark.desktop";
}

base::Result<std::string> Executable() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(base::PathError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// One argument of an Exec key, written so that it reads back unchanged. Two levels apply, innermost first:
// the argument is double-quoted with '"', '`', '$' and '\' escaped by a backslash, and '%' doubled (field
// codes); then the key's value is a string, whose own escapes double every backslash and spell line breaks,
// tabs and carriage returns as \n, \t, \r. A literal backslash thus becomes four.
std::string ExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

}  // namespace

base::Result<bool> Enabled() {
  auto path = Path();
  if (!path) return base::Fail(path.error());
  auto data = base::ReadFile(*path);
  if (!data) {
    if (data.error().Is(base::ErrNotExist())) return false;
    return base::Fail(data.error());
  }
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  bool ok = g_key_file_load_from_data(kf, data->data(), data->size(), G_KEY_FILE_NONE, &err);
  if (!ok) {
    // Not a desktop entry at all: certainly not ours.
    g_clear_error(&err);
    g_key_file_free(kf);
    return false;
  }
  auto flag = [&](const char* key) {
    gboolean v = g_key_file_get_boolean(kf, kGroup, key, &err);
    g_clear_error(&err);
    return v == TRUE;
  };
  bool ours = flag(kMarker);
  bool hidden = flag("Hidden");
  g_key_file_free(kf);
  return ours && !hidden;
}

base::Result<void> Enable() {
  auto exe = Executable();
  if (!exe) return base::Fail(exe.error());
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  if (auto r = base::MkdirAll(*dir, 0700); !r) return base::Fail(base::Error::Wrap("enable autostart", r.error()));
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quillmark\n"
      "Comment=Automatic label printing and ELZAB cash register integration\n"
      "Exec=" + ExecArg(*exe) + " --hidden\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n" +
      std::string(kMarker) + "=true\n";
  if (auto r = base::WriteFileAtomic(*dir + "/quillmark.desktop", entry, 0644); !r) {
    return base::Fail(base::Error::Wrap("enable autostart", r.error()));
  }
  return {};
}

base::Result<void> Disable() {
  auto path = Path();
  if (!path) return base::Fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::Wrap("disable autostart", base::PathError("remove", *path, errno)));
  }
  return {};
}

}  // namespace qm::autostart
