/*
 * Opens file locations through GIO and builds them with GLib, turning a GError into the text of
 * the returned error.
 */
#include <gio/gio.h>

#include "desktop/desktop.h"

#include "base/quote.h"

namespace qm::desktop {

namespace {

// Takes ownership of e and frees it; the caller's pointer must not be used afterwards.
std::string Take(GError* e) {
  std::string m = e ? e->message : "unknown error";
  g_clear_error(&e);
  return m;
}

}  // namespace

base::Result<void> OpenURI(std::string_view uri) {
  const std::string u(uri);
  // Must precede the launch, since GIO would start handlers for other schemes too.
  if (!u.starts_with("file://")) return base::Failf("open {}: not a file location", base::Quote(u));
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
    return base::Failf("open {}: {}", base::Quote(u), Take(err));
  }
  return {};
}

base::Result<std::string> FileURI(std::string_view path) {
  const std::string p(path);
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, &err);
  if (!uri) return base::Failf("file location of {}: {}", base::Quote(p), Take(err));
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace qm::desktop
