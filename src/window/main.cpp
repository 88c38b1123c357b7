// quillmark-window: the agent's window on Linux. A GTK window with one web view that shows the agent's page
// from its loopback page server. The agent starts it with standard input on a pipe (see PROTOCOL.md): the
// first line is the page address with a single-use ticket, each later "show" line raises the window, and
// the end of input closes it. Closing the window ends the program with status 0.
//
// The address never appears on the command line or in this program's output: it carries the ticket.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "version/version.h"

namespace {

// The one origin the view may show: scheme, host and port of the page address.
struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const char* uri) {
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return std::nullopt;
  Origin o;
  o.scheme = g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "";
  o.host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
  o.port = g_uri_get_port(u);
  if (o.port < 0 && o.scheme == "http") o.port = 80;
  if (o.port < 0 && o.scheme == "https") o.port = 443;
  g_uri_unref(u);
  return o;
}

// Only the agent's own page server: plain HTTP on the loopback interface.
bool IsLoopbackPage(const Origin& o) {
  return o.scheme == "http" && (o.host == "127.0.0.1" || o.host == "::1") && o.port > 0;
}

struct App {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<Origin> origin;  // set by the first input line
  GIOChannel* input = nullptr;
  int status = 0;
};

// Raises, de-iconifies and focuses the window. On X11 a real server time stamp: window managers that guard
// against focus stealing only flash a window presented with no time at all.
void Present(App& w) {
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(w.window);
  if (gw && GDK_IS_X11_WINDOW(gw)) time = gdk_x11_get_server_time(gw);
#endif
  gtk_window_present_with_time(GTK_WINDOW(w.window), time);
}

// Handles one input line; false ends the program (a first line that is not the agent's page).
bool OnLine(App& w, std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!w.origin) {
    auto o = OriginOf(line.c_str());
    if (!o || !IsLoopbackPage(*o)) {
      std::fprintf(stderr, "quillmark-window: the first input line is not a loopback page address\n");
      return false;
    }
    w.origin = *o;
    webkit_web_view_load_uri(w.view, line.c_str());
    return true;
  }
  if (line == "show") Present(w);
  return true;
}

gboolean OnInput(GIOChannel* ch, GIOCondition, gpointer p) {
  auto& w = *static_cast<App*>(p);
  for (;;) {
    gchar* text = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    GIOStatus st = g_io_channel_read_line(ch, &text, &len, nullptr, &err);
    if (st == G_IO_STATUS_NORMAL) {
      std::string line(text, len);
      g_free(text);
      if (!OnLine(w, std::move(line))) {
        w.status = 2;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }
      continue;
    }
    g_free(text);
    if (st == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;  // no whole line yet
    // End of input (the agent is gone) or a broken pipe: the window goes with it.
    if (err) g_error_free(err);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
}

// Navigation stays on the page's origin. A link the user follows elsewhere on the web opens in the default
// browser; anything else is refused.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
  auto& w = *static_cast<App*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto o = OriginOf(uri);
  if (o && w.origin && *o == *w.origin && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  webkit_policy_decision_ignore(d);
  if (o && (o->scheme == "http" || o->scheme == "https") && !(w.origin && *o == *w.origin) &&
      webkit_navigation_action_is_user_gesture(action)) {
    gtk_show_uri_on_window(GTK_WINDOW(w.window), uri, GDK_CURRENT_TIME, nullptr);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quillmark-window %.*s\n", static_cast<int>(qm::version::Version.size()),
                qm::version::Version.data());
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: quillmark-window (the page address comes on standard input)\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "quillmark-window: cannot open the display\n");
    return 1;
  }

  App w;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), "Quillmark");
  gtk_window_set_icon_name(GTK_WINDOW(w.window), "quillmark");
  gtk_window_set_default_size(GTK_WINDOW(w.window), 1100, 760);
  GdkGeometry min{};
  min.min_width = 800;
  min.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &min, GDK_HINT_MIN_SIZE);

  const GdkRGBA bg{11 / 255.0, 15 / 255.0, 20 / 255.0, 1.0};
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(11,15,20); }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // Nothing of the page is kept on disk, and the engine caches as little as a single page needs.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  g_object_unref(ctx);
  webkit_web_view_set_background_color(w.view, &bg);
  // The page is a plain form: drawn on the CPU it costs a third less memory than through GL, and it shows
  // on displays without GL acceleration (remote desktops, virtual displays) at all.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(OnDecidePolicy), &w);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  w.input = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(w.input, nullptr, nullptr);
  g_io_channel_set_flags(w.input, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_add_watch(w.input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnInput, &w);

  gtk_widget_show_all(w.window);
  gtk_main();
  g_io_channel_unref(w.input);
  return w.status;
}
