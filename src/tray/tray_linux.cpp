// The tray on Linux: a StatusNotifierItem on the session bus, its menu served by libdbusmenu-glib. All D-Bus
// work runs on one thread that runs GLib's default main context: libdbusmenu schedules its own deferred work
// there (g_idle_add), and the agent has no other user of that context. Other threads hand work over with
// g_main_context_invoke.
#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tray/facility.h"

namespace qm::tray {

namespace {

// Puts the agent's icon and menu into a desktop panel. Run connects and starts the loop thread,
// where Setup exports the item, calls the Ready hook to fill the menu, then claims the bus name
// and watches for the watcher; once both are there, Register announces the item. AddItem,
// AddSeparator and SetTooltip touch the loop thread's state directly and so belong inside the
// Ready hook, while SetIcon and SetTitle go through Invoke and may come from other threads. Clicks
// travel back through OnItemActivated and OnMethod to the hooks. Quit has the loop thread run
// Teardown and then joins it.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus answers introspection and checks incoming calls against this text, so it must agree with
// the handlers: each property needs a branch in OnGetProperty that returns exactly the type given
// here.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* ItemInterface() {
  // Parsed once and kept for the life of the process, since registered objects go on using the
  // interface description.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// Takes over the error: the text is copied first, then the error is freed, so the caller must not
// use its pointer afterwards. A null error gives "unknown error".
std::string Message(GError* e) {
  std::string m = e ? e->message : "unknown error";
  g_clear_error(&e);
  return m;
}

class LinuxTray final : public Facility {
 public:
  explicit LinuxTray(logging::Logger log) : log_(std::move(log)), busName_(BusName()) {}
  ~LinuxTray() override {
    // The loop thread must have ended before the loop, the cancellable and the connection it uses
    // are released. After a failed Run, Quit returns at once and the pointers are still null.
    Quit();
    if (loop_) g_main_loop_unref(loop_);
    if (cancel_) g_object_unref(cancel_);
    if (conn_) g_object_unref(conn_);
  }

  base::Result<void> Run(Hooks hooks) override {
    GError* err = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!conn) return base::Failf("connect to the session bus: {}", Message(err));
    conn_ = conn;
    hooks_ = std::move(hooks);
    loop_ = g_main_loop_new(nullptr, FALSE);
    cancel_ = g_cancellable_new();
    {
      // Set before the thread starts, because the Ready hook sets the first icon through Invoke,
      // which drops work while running_ is false.
      std::lock_guard<std::mutex> g(mu_);
      running_ = true;
    }
    thread_ = std::thread([this] { Loop(); });
    return {};
  }

  void Quit() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Only the caller that turns running_ from true to false goes on, so Teardown is requested
      // once per run and the thread is joined once.
      if (!running_) return;
      running_ = false;
    }
    // Runs at once when called on the loop thread, else queued behind the work handed over before.
    g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
      static_cast<LinuxTray*>(p)->Teardown();
      return G_SOURCE_REMOVE;
    }, this);
    // Quit is not called from the loop thread: the hooks it runs hand every action to other threads.
    thread_.join();
  }

  void SetTooltip(const std::string& text) override {
    tooltip_ = text;
    Emit("NewToolTip");
  }

  ItemId AddItem(const std::string& title, bool enabled) override {
    DbusmenuMenuitem* it = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(it, DBUSMENU_MENUITEM_PROP_LABEL, title.c_str());
    dbusmenu_menuitem_property_set_bool(it, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
    // The id is the item's index in items_, taken before the push: the first item gets 0, the
    // fourth 3. Separators are not stored and use up no id.
    ItemId id = static_cast<ItemId>(items_.size());
    items_.push_back(it);
    g_object_set_data(G_OBJECT(it), "qm-id", GINT_TO_POINTER(id));
    g_signal_connect(it, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&OnItemActivated), this);
    dbusmenu_menuitem_child_append(root_, it);
    return id;
  }

  void AddSeparator() override {
    DbusmenuMenuitem* it = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(it, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    dbusmenu_menuitem_child_append(root_, it);
    // The root holds its own reference to the child. Items made by AddItem keep ours as well,
    // until Teardown, because SetTitle reaches them through items_.
    g_object_unref(it);
  }

  void SetIcon(const Picture& p) override {
    // IconPixmap wants ARGB32 in network byte order.
    std::vector<uint8_t> argb(p.Pix.size());
    // Moves alpha to the front: R, G, B, A of 10, 20, 30, 255 becomes 255, 10, 20, 30. Writing the
    // bound as i + 3 avoids the unsigned wrap that size() - 3 would give for an empty picture.
    for (size_t i = 0; i + 3 < p.Pix.size(); i += 4) {
      argb[i] = p.Pix[i + 3];
      argb[i + 1] = p.Pix[i];
      argb[i + 2] = p.Pix[i + 1];
      argb[i + 3] = p.Pix[i + 2];
    }
    // The conversion is done on the calling thread; only the finished buffer is moved over, so
    // icon_ and its two dimensions change together on the loop thread.
    Invoke([this, w = p.W, h = p.H, argb = std::move(argb)]() mutable {
      iconW_ = w;
      iconH_ = h;
      icon_ = std::move(argb);
      Emit("NewIcon");
    });
  }

  void SetTitle(ItemId item, const std::string& title) override {
    Invoke([this, item, title] {
      if (item >= 0 && static_cast<size_t>(item) < items_.size()) {
        dbusmenu_menuitem_property_set(items_[item], DBUSMENU_MENUITEM_PROP_LABEL, title.c_str());
      }
    });
  }

 private:
  static std::string BusName() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

  // Runs fn on the loop thread (at once when called there); dropped once the tray has quit.
  void Invoke(std::function<void()> fn) {
    // Held while the work is queued, so that Quit cannot slip its Teardown in between the check
    // and the queueing. Work that runs at once runs with this lock held, so fn must not call
    // Invoke or Quit.
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return;
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void Loop() {
    GMainContext* ctx = g_main_context_default();
    // Owning the context before Setup is what makes Invoke run at once inside the Ready hook
    // instead of queueing.
    if (!g_main_context_acquire(ctx)) {
      log_.Error("tray loop could not take the main context");
      return;
    }
    Setup();
    g_main_loop_run(loop_);
    // Work handed over before the quit was queued runs (and finds the items gone) instead of lingering.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_release(ctx);
  }

  void Setup() {
    // There is no setter, as every property is read-only.
    static const GDBusInterfaceVTable vtable{&OnMethod, &OnGetProperty, nullptr, {}};
    GError* err = nullptr;
    // Exported before Ready runs, so that the signals the hook causes have an object to come from.
    // On failure regId_ stays 0 and Emit does nothing.
    regId_ = g_dbus_connection_register_object(conn_, kItemPath, ItemInterface(), &vtable, this, nullptr, &err);
    if (regId_ == 0) log_.Error("tray item not exported", {{"error", Message(err)}});
    server_ = dbusmenu_server_new(kMenuPath);
    root_ = dbusmenu_menuitem_new();
    dbusmenu_server_set_root(server_, root_);
    // Runs the hook to its end on this thread; it appends items to root_, which must therefore
    // exist by now.
    hooks_.Ready();
    // The name comes after the menu, so a watcher never sees a half-built item.
    ownId_ = g_bus_own_name_on_connection(conn_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                          &OnNameAcquired, &OnNameLost, this, nullptr);
    watchId_ = g_bus_watch_name_on_connection(conn_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              &OnWatcherAppeared, &OnWatcherVanished, this, nullptr);
  }

  void Teardown() {
    // Comes first, so that a registration call still under way ends as cancelled and OnRegistered
    // leaves this object alone.
    g_cancellable_cancel(cancel_);
    if (watchId_) g_bus_unwatch_name(watchId_);
    if (ownId_) g_bus_unown_name(ownId_);
    if (regId_) g_dbus_connection_unregister_object(conn_, regId_);
    // With regId_ at 0, Emit sends nothing more.
    watchId_ = ownId_ = regId_ = 0;
    for (auto* it : items_) g_object_unref(it);
    items_.clear();
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    server_ = nullptr;
    root_ = nullptr;
    // The name's release leaves now rather than with the process.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    g_main_loop_quit(loop_);
  }

  // Sends a bare signal to every listener. Hosts respond by reading the property again, so the new
  // value must be stored before this is called. It passes no arguments, so it does not fit
  // NewStatus, which declares one.
  void Emit(const char* signal) {
    if (regId_ == 0) return;
    g_dbus_connection_emit_signal(conn_, nullptr, kItemPath, kItemIface, signal, nullptr, nullptr);
  }

  void Register() {
    // The name and the watcher can turn up in either order; both callbacks call this, and the
    // later one gets through. When a panel restarts, its watcher vanishes and reappears, and the
    // item is registered again under the same name.
    if (!nameOwned_ || !watcherPresent_) return;
    g_dbus_connection_call(conn_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &OnRegistered, this);
  }

  static void OnRegistered(GObject* src, GAsyncResult* res, gpointer p) {
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (v) {
      g_variant_unref(v);
      static_cast<LinuxTray*>(p)->log_.Info("tray registered");
      return;
    }
    // A canceled call comes back after the tray is gone: nothing of it may be touched.
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(err);
      return;
    }
    static_cast<LinuxTray*>(p)->log_.Warn("tray registration failed", {{"error", Message(err)}});
  }

  static void OnNameAcquired(GDBusConnection*, const gchar*, gpointer p) {
    auto* self = static_cast<LinuxTray*>(p);
    self->nameOwned_ = true;
    self->Register();
  }
  // Also called when the name could not be had in the first place, not only when it is taken away
  // later.
  static void OnNameLost(GDBusConnection*, const gchar* name, gpointer p) {
    auto* self = static_cast<LinuxTray*>(p);
    self->nameOwned_ = false;
    self->log_.Warn("tray name not available", {{"name", name}});
  }
  static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer p) {
    auto* self = static_cast<LinuxTray*>(p);
    self->watcherPresent_ = true;
    self->Register();
  }
  // GDBus also calls this at the start if no watcher is running. The watch stays in place, so a
  // panel started later still gets the item.
  static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer p) {
    auto* self = static_cast<LinuxTray*>(p);
    self->watcherPresent_ = false;
    self->log_.Warn("system tray unavailable");
  }

  static void OnItemActivated(DbusmenuMenuitem* it, guint, gpointer p) {
    static_cast<LinuxTray*>(p)->hooks_.Clicked(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(it), "qm-id")));
  }

  static void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                       GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<LinuxTray*>(p);
    if (g_strcmp0(method, "Activate") == 0) self->hooks_.Activated();
    // Every call gets its empty reply, including the methods that do nothing here; without one the
    // caller would wait until its timeout.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                                 GError** err, gpointer p) {
    auto* self = static_cast<LinuxTray*>(p);
    std::string_view name = prop;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("quillmark");
    if (name == "Title") return g_variant_new_string("Quillmark");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName") {
      return g_variant_new_string("");
    }
    if (name == "IconPixmap") return self->Pixmaps();
    if (name == "ToolTip") {
      GVariantBuilder none;
      // The type is given up front because an array that stays empty has no elements to infer it
      // from. g_variant_new below consumes the builder, so it is not ended here.
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &none, self->tooltip_.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // GDBus turns away names missing from the introspection text by itself, so this is reached
    // only by a property declared there without a branch above.
    g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
    return nullptr;
  }

  GVariant* Pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (!icon_.empty()) {
      // Copies the bytes, so a reply being sent is unaffected when SetIcon replaces icon_. A 32×32
      // icon gives 4096 bytes.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.data(), icon_.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", iconW_, iconH_, bytes);
    }
    return g_variant_builder_end(&b);
  }

  const logging::Logger log_;
  const std::string busName_;

  std::mutex mu_;
  bool running_ = false;  // guarded by mu_: work may be handed to the loop

  // Set before the loop thread starts, read-only afterwards.
  GDBusConnection* conn_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GCancellable* cancel_ = nullptr;
  Hooks hooks_;
  std::thread thread_;

  // The loop thread's own.
  guint regId_ = 0, ownId_ = 0, watchId_ = 0;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  // Indexed by ItemId, with one reference held per entry; entries are never removed singly, which
  // would shift the ids.
  std::vector<DbusmenuMenuitem*> items_;
  bool nameOwned_ = false, watcherPresent_ = false;
  std::string tooltip_;
  // Already in A, R, G, B order, unlike Picture; empty until the first SetIcon, and Pixmaps then
  // offers no image.
  std::vector<uint8_t> icon_;
  int iconW_ = 0, iconH_ = 0;
};

}  // namespace

std::unique_ptr<Facility> NewFacility(logging::Logger log) { return std::make_unique<LinuxTray>(std::move(log)); }

}  // namespace qm::tray
