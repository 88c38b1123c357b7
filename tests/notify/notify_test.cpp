// escapeXML, and notifications delivered to a test notification server on a private session bus.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "notify/notify.h"
#include "support/bus_peer.h"

namespace qm::notify {
namespace {

// Plays org.freedesktop.Notifications with or without "body-markup" and records each Notify call.
class Server {
 public:
  // The arguments of one Notify call that the test may compare; actions and hints are not kept.
  struct Call {
    std::string app, icon, summary, body;
    uint32_t replaces;
    int32_t timeout;
  };
  Server(testsupport::BusPeer& peer, bool markup) : peer_(peer), markup_(markup) {
    // The object is registered here, before the test asks for the bus name, so a client that finds
    // the name should find the methods too.
    peer_.Run([this] {
      static const char* xml = R"(<node><interface name="org.freedesktop.Notifications">
          <method name="GetCapabilities"><arg type="as" direction="out"/></method>
          <method name="Notify">
            <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
            <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
            <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
          </method>
        </interface></node>)";
      info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vt{&OnMethod, nullptr, nullptr, {}};
      g_dbus_connection_register_object(peer_.Conn(), "/org/freedesktop/Notifications", info_->interfaces[0], &vt,
                                        this, nullptr, nullptr);
    });
  }
  ~Server() { g_dbus_node_info_unref(info_); }
  // Returns a copy made under the lock OnMethod also takes, so the test can read it while calls
  // still come in.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  // Answers GetCapabilities and takes any other method for Notify, which holds because the XML
  // declares just these two.
  static void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<Server*>(p);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      // The ^as format reads a null-terminated array, so both lists must end in nullptr.
      const gchar* markup[] = {"body", "body-markup", nullptr};
      const gchar* plain[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", self->markup_ ? markup : plain));
      return;
    }
    Call c;
    const gchar *app, *icon, *summary, *body;
    // The & formats lend pointers into params, which is why the texts are copied into Call below.
    // The two nullptr arguments skip actions and hints.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &c.replaces, &icon, &summary, &body, nullptr, nullptr,
                  &c.timeout);
    c.app = app;
    c.icon = icon;
    c.summary = summary;
    c.body = body;
    {
      // Recorded before the reply goes out, so a caller that has its reply finds the call in
      // Calls().
      std::lock_guard<std::mutex> g(self->mu_);
      self->calls_.push_back(c);
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
  }

  testsupport::BusPeer& peer_;
  bool markup_;
  GDBusNodeInfo* info_ = nullptr;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// The same texts are sent to both kinds of server. With body-markup the body arrives escaped: the
// line feed becomes a space, angle brackets and ampersands become entities. Without it the body
// arrives unchanged, and the title does so in both cases.
TEST(NotifyDBus, ServerReceivesTitleAndBody) {
  const std::string title = "Quillmark update available <$(rm -rf ~)> & \"`x`\"";
  const std::string message = "Version 2.3.0 is ready to install\nit's <b>bold</b> & $HOME";
  struct Case {
    bool markup;
    std::string body;
  } cases[] = {
      {true, "Version 2.3.0 is ready to install it's &lt;b&gt;bold&lt;/b&gt; &amp; $HOME"},
      {false, message},
  };
  for (const auto& c : cases) {
    testsupport::BusPeer peer;
    Server server(peer, c.markup);
    ASSERT_TRUE(peer.OwnName("org.freedesktop.Notifications", std::chrono::seconds(10)));
    auto r = Show(title, message);
    ASSERT_TRUE(r) << r.error().Text();
    auto calls = server.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app, "Quillmark");
    EXPECT_EQ(calls[0].summary, title);
    EXPECT_EQ(calls[0].body, c.body) << "markup " << c.markup;
    EXPECT_EQ(calls[0].replaces, 0u);
    EXPECT_EQ(calls[0].timeout, -1);
    // The next round's peer claims the same name, so this one gives it up first.
    peer.ReleaseName();
  }
}

// No peer is started here, so nobody answers for the name. Just the prefix is compared, since the
// rest is the bus's own wording.
TEST(NotifyDBus, NoServerIsAnError) {
  auto r = Show("t", "m");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("show notification: ")) << r.error().Text();
}

}  // namespace
}  // namespace qm::notify
