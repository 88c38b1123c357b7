// Notifications on Linux: org.freedesktop.Notifications on the session bus. The title and the message travel
// as D-Bus arguments, never through a shell or a document; a server that reads markup in the body
// ("body-markup") gets the message escaped, any other gets it as it is.
#include <gio/gio.h>

#include <algorithm>

#include "notify/notify.h"

namespace qm::notify {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kTimeoutMs = 10000;  // a notification server that does not answer in this time is not there

std::string Take(GError* e) {
  std::string m = e->message;
  g_error_free(e);
  return m;
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

}  // namespace

base::Result<void> Show(std::string_view title, std::string_view message) {
  GError* err = nullptr;
  std::unique_ptr<GDBusConnection, Unref> conn(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
  if (!conn) return base::Failf("show notification: connect to the session bus: {}", Take(err));

  GVariant* caps = g_dbus_connection_call_sync(conn.get(), kName, kPath, kName, "GetCapabilities", nullptr,
                                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                                               &err);
  if (!caps) return base::Failf("show notification: {}", Take(err));
  bool markup = false;
  {
    GVariantIter* it = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(caps, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &cap)) markup = markup || g_strcmp0(cap, "body-markup") == 0;
    g_variant_iter_free(it);
    g_variant_unref(caps);
  }

  const std::string summary(title);
  const std::string body = markup ? escapeXML(message) : std::string(message);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Quillmark", 0u, "", summary.c_str(), body.c_str(), nullptr,
                                 &hints, -1);
  GVariant* reply = g_dbus_connection_call_sync(conn.get(), kName, kPath, kName, "Notify", args,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                                                &err);
  if (!reply) return base::Failf("show notification: {}", Take(err));
  g_variant_unref(reply);
  return {};
}

}  // namespace qm::notify
