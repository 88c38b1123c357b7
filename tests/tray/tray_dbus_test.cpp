// The tray on a private session bus: a test StatusNotifierWatcher sees the item register, reads its
// properties and icon, follows the icon through status changes and clicks the menu through dbusmenu.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "i18n/i18n.h"
#include "logging/logger.h"
#include "support/bus_peer.h"
#include "tray/tray.h"

namespace qm::tray {
namespace {

using testsupport::BusPeer;
using testsupport::CallSync;
using namespace std::chrono_literals;

// Every log message, with a wait for one.
class WaitLog final : public logging::Handler {
 public:
  // The test and the handlers made by WithAttrs and WithGroup share one Store through a
  // shared_ptr, so it lives as long as the last of them. mu guards msgs, and cv is notified after
  // each append.
  struct Store {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> msgs;
  };
  explicit WaitLog(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  // Levels below Info are reported as disabled, so wait only for messages logged at Info or above.
  bool Enabled(logging::Level l) const override { return l >= logging::Level::Info; }
  base::Result<void> Handle(const logging::Record& r) const override {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->msgs.push_back(r.Message);
    s_->cv.notify_all();
    return {};
  }
  // Attributes and groups are dropped, but the new handler writes to the same Store, so a message
  // logged through a derived logger still reaches the waiting test.
  std::shared_ptr<const logging::Handler> WithAttrs(const logging::Attrs&) const override {
    return std::make_shared<WaitLog>(s_);
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<WaitLog>(s_);
  }

 private:
  std::shared_ptr<Store> s_;
};

// Plays org.kde.StatusNotifierWatcher: records each registration and counts the item's NewIcon signals.
class Watcher {
 public:
  explicit Watcher(BusPeer& peer) : peer_(peer) {
    // GDBus delivers calls and signals to the main context that is thread-default where the
    // registration is made, so both registrations happen inside Run.
    peer_.Run([this] {
      static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
          <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        </interface></node>)";
      info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
      // Only the method handler is set. The XML declares no properties, so no getter or setter is
      // needed.
      static const GDBusInterfaceVTable vt{&OnMethod, nullptr, nullptr, {}};
      g_dbus_connection_register_object(peer_.Conn(), "/StatusNotifierWatcher", info_->interfaces[0], &vt, this,
                                        nullptr, nullptr);
      // The null sender accepts NewIcon from whichever connection emits it on this path, so the
      // subscription can exist before the item's bus name is known.
      g_dbus_connection_signal_subscribe(peer_.Conn(), nullptr, "org.kde.StatusNotifierItem", "NewIcon",
                                         "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &OnNewIcon, this,
                                         nullptr);
    });
  }
  ~Watcher() { g_dbus_node_info_unref(info_); }

  // Waits for a registration; returns the service name given and the sender's unique name.
  std::pair<std::string, std::string> WaitRegistered() {
    std::unique_lock<std::mutex> lk(mu_);
    // The result of the wait is ignored: after 10 s without a registration both strings come back
    // empty, and the caller's comparison of the service name fails.
    cv_.wait_for(lk, 10s, [&] { return !service_.empty(); });
    return {service_, sender_};
  }
  // A running total since construction. Read it before triggering a change, then pass that value
  // plus one to WaitIcons.
  int Icons() {
    std::lock_guard<std::mutex> g(mu_);
    return icons_;
  }
  bool WaitIcons(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return icons_ >= n; });
  }

 private:
  static void OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<Watcher*>(p);
    const gchar* service = nullptr;
    // "&s" borrows the string from params, so it is copied into service_ before the handler
    // returns.
    g_variant_get(params, "(&s)", &service);
    {
      // Both strings are set under one lock, because WaitRegistered tests only service_ and then
      // returns sender_ with it.
      std::lock_guard<std::mutex> g(self->mu_);
      self->service_ = service;
      self->sender_ = sender;
    }
    self->cv_.notify_all();
    // The method has no out arguments, so the reply is empty. It goes out after the registration
    // is stored, so a caller that has its reply can rely on the record being there.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static void OnNewIcon(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer p) {
    auto* self = static_cast<Watcher*>(p);
    {
      std::lock_guard<std::mutex> g(self->mu_);
      self->icons_++;
    }
    self->cv_.notify_all();
  }

  BusPeer& peer_;
  GDBusNodeInfo* info_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string service_, sender_;
  int icons_ = 0;
};

// Counts the tray's actions by name. The callbacks from Count keep a pointer to this object, so
// declare it before the tray, which is then destroyed first.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> n;
  std::function<void()> Count(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> g(mu);
      n[name]++;
      cv.notify_all();
    };
  }
  // Counts are never reset, so atLeast is a total since the start: the second "show" is awaited
  // with 2. A name not seen yet is inserted with 0.
  bool Wait(const std::string& name, int atLeast) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return n[name] >= atLeast; });
  }
};

// Get answers with a tuple "(v)"; this unwraps it and returns the inner value with its own
// reference, which the caller must unref. It returns nullptr when the call gives no reply.
GVariant* Property(GDBusConnection* c, const std::string& dest, const char* name) {
  GVariant* v = CallSync(c, dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!v) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  g_variant_unref(v);
  return inner;
}

std::string StringProperty(GDBusConnection* c, const std::string& dest, const char* name) {
  GVariant* v = Property(c, dest, name);
  if (!v) return "<missing>";
  // Menu is an object path, not a string, and g_variant_get_string reads both. Another type is
  // printed with its type annotation, so a mismatch shows up in the failed comparison.
  std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                      ? g_variant_get_string(v, nullptr)
                      : g_variant_print(v, TRUE);
  g_variant_unref(v);
  return s;
}

// The marker pixel (27, 27) of the item's 32×32 icon as A, R, G, B.
std::vector<uint8_t> MarkerPixel(GDBusConnection* c, const std::string& dest) {
  GVariant* v = Property(c, dest, "IconPixmap");
  // An empty result means the icon could not be read as expected. It equals no four-byte colour,
  // so the caller's comparison fails.
  if (!v || g_variant_n_children(v) != 1) return {};
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(v, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  std::vector<uint8_t> px;
  // Four bytes per pixel, row by row: pixel (27, 27) is number 27 * 32 + 27 = 891 and starts at
  // byte 3564 of 4096. The size check keeps the read in range, and the copy is made before bytes,
  // which owns the data, is released.
  if (w == 32 && h == 32 && n == 32 * 32 * 4) px.assign(data + (27 * 32 + 27) * 4, data + (27 * 32 + 27) * 4 + 4);
  g_variant_unref(bytes);
  g_variant_unref(v);
  return px;
}

struct MenuEntry {
  int id;
  std::string label, type;
  bool enabled;
};

// Returns the direct children of the menu's root in display order, or an empty list when the call
// gives no reply.
std::vector<MenuEntry> Layout(GDBusConnection* c, const std::string& dest) {
  // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for all
  // properties.
  GVariant* v = CallSync(c, dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  std::vector<MenuEntry> out;
  if (!v) return out;
  guint32 rev = 0;
  GVariant* root = nullptr;
  g_variant_get(v, "(u@(ia{sv}av))", &rev, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); i++) {
    // The children are an array of variants, so each one must be unboxed before its (id,
    // properties, children) tuple can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    // dbusmenu may leave out a property that has its default value, so an entry counts as enabled
    // until the item says otherwise.
    MenuEntry e{0, "", "", true};
    GVariant* props = nullptr;
    g_variant_get(item, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    // GLib writes a gboolean, which is an int, so it cannot be read straight into the bool field.
    gboolean en = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &en)) e.enabled = en;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(v);
  return out;
}

// Separators become "-", so one list comparison checks texts, order and grouping together.
std::vector<std::string> Labels(const std::vector<MenuEntry>& m) {
  std::vector<std::string> out;
  for (auto& e : m) out.push_back(e.type == "separator" ? "-" : e.label);
  return out;
}

TEST(TrayDBus, WatcherSeesItemIconMenuAndClicks) {
  BusPeer peer;
  Watcher watcher(peer);
  // The watcher object is exported before the name is taken, so whoever sees the name can already
  // call it.
  ASSERT_TRUE(peer.OwnName("org.kde.StatusNotifierWatcher", 10s));

  i18n::Translator tr;
  tr.SetLanguage("en");
  Calls calls;
  auto store = std::make_shared<WaitLog::Store>();
  auto tray = New(Actions{.Show = calls.Count("show"),
                          .TestCash = calls.Count("test"),
                          .Reconnect = calls.Count("reconnect"),
                          .OpenLogs = calls.Count("logs"),
                          .Quit = calls.Count("quit"),
                          .Ready = calls.Count("ready")},
                  tr, logging::Logger(std::make_shared<WaitLog>(store)));
  ASSERT_TRUE(tray->Start());
  auto [service, sender] = watcher.WaitRegistered();
  // The tray runs inside the test process, so the pid in its bus name is the test's own.
  ASSERT_EQ(service, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
  ASSERT_TRUE(calls.Wait("ready", 1));
  GDBusConnection* c = peer.Conn();

  EXPECT_EQ(StringProperty(c, service, "Category"), "ApplicationStatus");
  EXPECT_EQ(StringProperty(c, service, "Id"), "quillmark");
  EXPECT_EQ(StringProperty(c, service, "Title"), "Quillmark");
  EXPECT_EQ(StringProperty(c, service, "Status"), "Active");
  EXPECT_EQ(StringProperty(c, service, "Menu"), "/MenuBar");
  {
    GVariant* tip = Property(c, service, "ToolTip");
    ASSERT_NE(tip, nullptr);
    const gchar* title = nullptr;
    // ToolTip is a tuple of icon name, pixmaps, title and text, so the title is child 2. The
    // string is borrowed from tip and must be compared before the unref.
    g_variant_get_child(tip, 2, "&s", &title);
    EXPECT_STREQ(title, "Quillmark");
    g_variant_unref(tip);
  }
  EXPECT_EQ(MarkerPixel(c, service), (std::vector<uint8_t>{255, 245, 158, 11}));  // amber before any status
  auto menu = Layout(c, service);
  EXPECT_EQ(Labels(menu), (std::vector<std::string>{"Print server: \u2026", "Cash server: \u2026",
                                                    "ELZAB register: \u2026", "-", "Open window", "Test register",
                                                    "Reconnect", "Show logs", "-", "Quit"}));
  // Stops the test here if the size is wrong, since the code below indexes up to menu[9].
  ASSERT_EQ(menu.size(), 10u);
  for (int i : {0, 1, 2}) EXPECT_FALSE(menu[i].enabled) << i;
  for (int i : {4, 5, 6, 7, 9}) EXPECT_TRUE(menu[i].enabled) << i;

  // Each status change swaps the icon (NewIcon) and re-titles the status lines.
  struct Step {
    std::string printer, cash;
    bool elzab;
    std::vector<uint8_t> argb;
    std::string first;
  } steps[] = {
      {"connected", "connected", true, {255, 16, 185, 129}, "Print server: connected"},
      {"error", "connected", false, {255, 239, 68, 68}, "Print server: error"},
  };
  for (const auto& s : steps) {
    // The count is taken before SetStatus. Taken afterwards, it could already include the new
    // signal, and the wait for one more would time out.
    int before = watcher.Icons();
    tray->SetStatus(s.printer, s.cash, s.elzab);
    ASSERT_TRUE(watcher.WaitIcons(before + 1)) << s.printer;
    EXPECT_EQ(MarkerPixel(c, service), s.argb) << s.printer;
    EXPECT_EQ(Labels(Layout(c, service))[0], s.first);
  }

  // The last step left the printer in error and the register off, so the Russian lines must show
  // those states. Retranslate has to emit NewIcon too, or the wait fails.
  int before = watcher.Icons();
  tr.SetLanguage("ru");
  tray->Retranslate();
  ASSERT_TRUE(watcher.WaitIcons(before + 1));
  auto ru = Labels(Layout(c, service));
  EXPECT_EQ(ru[0], "Сервер печати: ошибка");
  EXPECT_EQ(ru[2], "Касса ELZAB: ожидание");
  EXPECT_EQ(ru[9], "Выйти");

  // Clicks through dbusmenu, and the icon's own activation.
  std::pair<int, std::string> clicks[] = {{4, "show"}, {5, "test"}, {6, "reconnect"}, {7, "logs"}, {9, "quit"}};
  for (auto& [index, name] : clicks) {
    std::string err;
    // The ids come from the layout read before the status and language changes, so this also
    // requires that ids stay the same across updates. The arguments are id, event name, data and
    // timestamp.
    GVariant* r = CallSync(c, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", menu[index].id, "clicked", g_variant_new_int32(0), 0u), &err);
    ASSERT_NE(r, nullptr) << err;
    g_variant_unref(r);
    // The reply does not show that the action has run, so its counter is awaited.
    EXPECT_TRUE(calls.Wait(name, 1)) << name;
  }
  GVariant* r = CallSync(c, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 0, 0));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  // The menu click already counted one "show", so the activation must bring the total to 2.
  EXPECT_TRUE(calls.Wait("show", 2));

  // Shows that the name was held, so its absence below is the work of Stop. The second Stop checks
  // that a repeated call is harmless.
  ASSERT_TRUE(peer.HasOwner(service));
  tray->Stop();
  EXPECT_FALSE(peer.HasOwner(service));
  tray->Stop();
}

TEST(TrayDBus, WithoutWatcherCarriesOnAndRegistersWhenOneAppears) {
  BusPeer peer;
  // The watcher object exists but its bus name is not owned yet, so the tray starts with no
  // watcher to find.
  Watcher watcher(peer);
  i18n::Translator tr;
  auto store = std::make_shared<WaitLog::Store>();
  Calls calls;
  auto tray = New(Actions{.Ready = calls.Count("ready")}, tr, logging::Logger(std::make_shared<WaitLog>(store)));
  ASSERT_TRUE(tray->Start());
  {
    // Waiting for this message before taking the name makes sure the tray has gone through its
    // no-watcher path first.
    std::unique_lock<std::mutex> lk(store->mu);
    ASSERT_TRUE(store->cv.wait_for(lk, 10s, [&] {
      return std::find(store->msgs.begin(), store->msgs.end(), "system tray unavailable") != store->msgs.end();
    }));
  }
  // Ready must fire even though no watcher has accepted the item.
  ASSERT_TRUE(calls.Wait("ready", 1));
  ASSERT_TRUE(peer.OwnName("org.kde.StatusNotifierWatcher", 10s));
  auto [service, sender] = watcher.WaitRegistered();
  EXPECT_EQ(service, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
  EXPECT_EQ(StringProperty(peer.Conn(), service, "Id"), "quillmark");
  tray->Stop();
}

}  // namespace
}  // namespace qm::tray
