// The host over WebKitGTK 4.1 and GTK3.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/backend.hpp"
#include "host/gtk/engine_settings.hpp"
#include "host/gtk/transport_script.hpp"
#include "host/origin.hpp"

namespace kestro::host {
namespace {

constexpr const char* bridge_world = "kestro-bridge";
constexpr const char* handler_name = "kestro";

// A web process that stops answering for this long after the engine noticed
// (its own check takes a few seconds) is ended and replaced.
constexpr guint hung_page_limit_ms = 4000;

// The pinned certificate of a test build, for the POS origin's host only.
struct Pin {
  WebKitWebContext* web = nullptr;
  GTlsCertificate* cert = nullptr;
  std::string host;

  void allow() const {
    if (cert) webkit_web_context_allow_tls_certificate_for_host(web, cert, host.c_str());
  }
};

struct WindowParts {
  std::string label;
  std::string frontend_url;
  std::string frontend_origin;
  std::string last_pos_url;  // the last POS address the page committed: what a crash reloads
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  MessageSink* sink = nullptr;
  const Pin* pin = nullptr;
  bool pin_retried = false;  // one new try per failed load, so a wrong certificate still fails
  bool hung = false;         // the web process was ended by us for not answering
  guint hung_timer = 0;
};

// The frame that sent one message: WebKit answers its promise.
class GtkReplyTarget final : public ReplyTarget {
 public:
  GtkReplyTarget(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  GtkReplyTarget(const GtkReplyTarget&) = delete;
  GtkReplyTarget& operator=(const GtkReplyTarget&) = delete;
  ~GtkReplyTarget() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
  }

  void post(const std::string& envelope) override {
    JSCValue* value = jsc_value_new_string(js_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  const auto* parts = static_cast<WindowParts*>(data);
  PageMessage m;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    const std::string_view all(text);
    // The private world writes the frame's origin on the first line.
    if (const auto lf = all.find('\n'); lf != std::string_view::npos) {
      m.origin = std::string(all.substr(0, lf));
      m.text = std::string(all.substr(lf + 1));
    } else {
      m.text = std::string(all);
    }
    g_free(text);
  }
  m.window = parts->label;
  m.sender = std::make_unique<GtkReplyTarget>(reply, jsc_value_get_context(message));
  parts->sink->receive(std::move(m));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // No second window: `_blank` links go through the shell component or nowhere.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The till's keys, on the window so they run before the web view sees them:
// F5 and Ctrl+R reload (a till whose POS server was down recovers without a
// menu), Alt+Home goes back to the POS root from anywhere, and the browser's
// back and forward keys do nothing. Zoom keys stay unbound.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  const auto* parts = static_cast<WindowParts*>(data);
  const GdkModifierType mods = static_cast<GdkModifierType>(
      event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_SHIFT_MASK));
  const guint key = event->keyval;
  const bool f5 = key == GDK_KEY_F5 && mods == 0;
  const bool ctrl_r = (key == GDK_KEY_r || key == GDK_KEY_R) && mods == GDK_CONTROL_MASK;
  const bool home = (key == GDK_KEY_Home || key == GDK_KEY_KP_Home) && mods == GDK_MOD1_MASK;
  const bool history =
      key == GDK_KEY_Back || key == GDK_KEY_Forward ||
      ((key == GDK_KEY_Left || key == GDK_KEY_Right || key == GDK_KEY_KP_Left || key == GDK_KEY_KP_Right) &&
       mods == GDK_MOD1_MASK);
  if (history) return TRUE;
  if (home) {
    webkit_web_view_load_uri(parts->view, parts->frontend_url.c_str());
    return TRUE;
  }
  if (!f5 && !ctrl_r) return FALSE;
  const char* uri = webkit_web_view_get_uri(parts->view);
  // Nothing loaded yet (the first load failed before it began): start it again.
  if (uri && *uri)
    webkit_web_view_reload(parts->view);
  else
    webkit_web_view_load_uri(parts->view, parts->frontend_url.c_str());
  return TRUE;
}

// The mouse's back and forward buttons.
gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  return event->button == 8 || event->button == 9 ? TRUE : FALSE;
}

// Pinch zoom from a touchpad never reaches the engine.
gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer) {
  return event->type == GDK_TOUCHPAD_PINCH ? TRUE : FALSE;
}

// No menu of the browser's own (Back, Reload, Inspect) on a right click.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// No print dialog: tickets go to the thermal printers through commands.
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

void focus_view(const WindowParts& parts) { gtk_widget_grab_focus(GTK_WIDGET(parts.view)); }

// Keys (and a barcode scanner typing as a keyboard) go to the page whenever the window is active.
void on_active(GObject*, GParamSpec*, gpointer data) {
  const auto* parts = static_cast<WindowParts*>(data);
  if (gtk_window_is_active(parts->window)) focus_view(*parts);
}

const char* termination_kind(WebKitWebProcessTerminationReason reason, bool hung) {
  if (hung) return "hung";
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated";
  }
  return "ended";
}

// The page's process died: the last POS address goes into a new one, at once,
// rather than leaving the last picture on screen with nothing behind it.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  if (parts->hung_timer) g_source_remove(parts->hung_timer);
  parts->hung_timer = 0;
  const std::string url = parts->last_pos_url.empty() ? parts->frontend_url : parts->last_pos_url;
  const char* kind = termination_kind(reason, parts->hung);
  parts->hung = false;
  parts->sink->page_lost({parts->label, kind, url});
  webkit_web_view_load_uri(view, url.c_str());
  focus_view(*parts);
}

void on_responsive(GObject*, GParamSpec*, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  if (webkit_web_view_get_is_web_process_responsive(parts->view)) {
    if (parts->hung_timer) g_source_remove(parts->hung_timer);
    parts->hung_timer = 0;
    return;
  }
  if (parts->hung_timer) return;
  parts->hung_timer = g_timeout_add(
      hung_page_limit_ms,
      +[](gpointer d) -> gboolean {
        auto* p = static_cast<WindowParts*>(d);
        p->hung_timer = 0;
        if (!webkit_web_view_get_is_web_process_responsive(p->view)) {
          p->hung = true;
          // Ends in web-process-terminated, which reloads.
          webkit_web_view_terminate_web_process(p->view);
        }
        return G_SOURCE_REMOVE;
      },
      parts);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  parts->pin_retried = false;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && same_origin(uri, parts->frontend_origin)) parts->last_pos_url = uri;
}

// A network process started again (after a crash) no longer knows the pinned
// certificate: it is given again and the load tried once more.
gboolean on_tls_error(WebKitWebView* view, const char* failing_uri, GTlsCertificate* cert,
                      GTlsCertificateFlags, gpointer data) {
  auto* parts = static_cast<WindowParts*>(data);
  const Pin* pin = parts->pin;
  if (!pin || !pin->cert || parts->pin_retried || !g_tls_certificate_is_same(cert, pin->cert)) return FALSE;
  const auto origin = parse_origin(failing_uri ? failing_uri : "");
  if (!origin || origin->host != pin->host) return FALSE;
  parts->pin_retried = true;
  pin->allow();
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

WebKitWebContext* make_web_context(const Context& c, const detail::EngineSettings& engine, Pin& pin,
                                   std::string& error) {
  WebKitWebsiteDataManager* data = nullptr;
  if (c.profile_dir) {
    const std::string base = (*c.profile_dir / "data").string();
    const std::string cache = (*c.profile_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
    // Without this, cookies do not outlive the run.
    const std::string cookies = (*c.profile_dir / "data" / "cookies.sqlite").string();
    std::error_code ec;
    std::filesystem::create_directories(*c.profile_dir / "data", ec);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  WebKitWebContext* web = new_web_context(data, engine);
  g_object_unref(data);
  if (!c.trusted_cert_pem.empty()) {
    GError* e = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(c.trusted_cert_pem.c_str(), -1, &e);
    if (!cert) {
      error = std::string("the trusted certificate of this build cannot be read: ") + (e ? e->message : "");
      g_clear_error(&e);
      g_object_unref(web);
      return nullptr;
    }
    // Only for the POS origin's host; every other host keeps the normal checks.
    pin = {web, cert, c.frontend_host};
    pin.allow();
  }
  return web;
}

// The transport script, with the plugins' scripts inside it so they share its `send`.
std::string private_world_script(const BridgeScripts& scripts) {
  std::string script(gtk::private_world_js);
  const std::string marker = "// @plugins@";
  if (const auto at = script.find(marker); at != std::string::npos)
    script.replace(at, marker.size(), scripts.plugins);
  return script;
}

WebKitUserContentManager* make_content_manager(const BridgeScripts& scripts, WindowParts* parts) {
  WebKitUserContentManager* m = webkit_user_content_manager_new();
  const std::string signal = std::string("script-message-with-reply-received::") + handler_name;
  g_signal_connect(m, signal.c_str(), G_CALLBACK(on_script_message), parts);
  // Registered only in the private world: the page's world has no window.webkit.
  webkit_user_content_manager_register_script_message_handler_with_reply(m, handler_name, bridge_world);
  const std::string& page = scripts.page_world;
  const std::string priv = private_world_script(scripts);
  WebKitUserScript* a = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* b = webkit_user_script_new_for_world(priv.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                         bridge_world, nullptr, nullptr);
  // The private world first, so its listeners precede anything of the page.
  webkit_user_content_manager_add_script(m, b);
  webkit_user_content_manager_add_script(m, a);
  webkit_user_script_unref(a);
  webkit_user_script_unref(b);
  return m;
}

void set_icon(GtkWindow* window, const Icon& icon) {
  GBytes* bytes = g_bytes_new_static(icon.rgba, std::size_t{icon.width} * icon.height * 4);
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

class GtkBackend final : public Backend {
 public:
  Status run(const Context& context, const BridgeScripts& scripts, MessageSink& sink) override;

  void run_on_ui_thread(std::function<void()> fn) override {
    // Runs at once on the event-loop thread, else queued to it.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer task) -> gboolean {
          (*static_cast<std::function<void()>*>(task))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        +[](gpointer task) { delete static_cast<std::function<void()>*>(task); });
  }

  std::string window_title(std::string_view label) const override {
    const char* t = gtk_window_get_title(find(label).window);
    return t ? t : "";
  }
  Size window_inner_size(std::string_view label) const override {
    // The web view fills the client area; GTK3 sizes are in logical pixels.
    GtkWidget* v = GTK_WIDGET(find(label).view);
    return {gtk_widget_get_allocated_width(v), gtk_widget_get_allocated_height(v)};
  }
  double window_scale_factor(std::string_view label) const override {
    return gtk_widget_get_scale_factor(GTK_WIDGET(find(label).window));
  }
  Status open_with_default_handler(const std::string& url) override {
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    GError* error = nullptr;
    const gboolean opened =
        g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(launch), &error);
    g_object_unref(launch);
    if (opened) return {};
    std::string text = error ? error->message : "no handler";
    g_clear_error(&error);
    return make_error(text);
  }

 private:
  const WindowParts& find(std::string_view label) const {
    const auto it = windows_.find(label);
    return it != windows_.end() ? *it->second : *windows_.begin()->second;
  }

  std::map<std::string, std::unique_ptr<WindowParts>, std::less<>> windows_;
};

}  // namespace

// One till, one window: a second start hands over to the running program,
// which comes to the front, and ends. The application's name on the session bus
// is what makes it unique; with no session bus every start runs on its own.
// Null when this start is the second.
GtkApplication* claim_application(const Context& context) {
  GtkApplication* app =
      gtk_application_new(std::string(context.identity.identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* e = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &e)) {
    // Still a till: run alone rather than not at all.
    g_clear_error(&e);
    return app;
  }
  if (!g_application_get_is_remote(G_APPLICATION(app))) return app;
  g_application_activate(G_APPLICATION(app));
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(app);
  return nullptr;
}

Status GtkBackend::run(const Context& context, const BridgeScripts& scripts, MessageSink& sink) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return make_error(display && *display ? std::string("cannot open display ") + display
                                          : std::string("cannot open display: DISPLAY is not set"));
  }
  GtkApplication* app = claim_application(context);
  if (!app) return {};
  std::string error;
  const detail::EngineSettings engine = detail::engine_settings();
  Pin pin;
  WebKitWebContext* web = make_web_context(context, engine, pin, error);
  if (!web) {
    g_object_unref(app);
    return make_error(error);
  }

  int open_windows = 0;
  for (const auto& w : context.windows) {
    auto parts = std::make_unique<WindowParts>();
    parts->label = w.label;
    parts->frontend_url = context.frontend_url;
    parts->frontend_origin = context.frontend_origin;
    parts->sink = &sink;
    parts->pin = &pin;
    WebKitUserContentManager* content = make_content_manager(scripts, parts.get());
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (!view) return make_error("the web view could not be created");
    parts->view = WEBKIT_WEB_VIEW(view);
    apply_view_settings(parts->view, engine);
    webkit_settings_set_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(parts->view),
                                                                FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), nullptr);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), nullptr);
    g_signal_connect(view, "event", G_CALLBACK(on_view_event), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), parts.get());
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), parts.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), parts.get());
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), parts.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return make_error("the window could not be created");
    parts->window = GTK_WINDOW(window);
    gtk_window_set_title(parts->window, w.title.c_str());
    gtk_window_set_default_size(parts->window, w.inner_size.width, w.inner_size.height);
    if (w.centred) gtk_window_set_position(parts->window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(parts->window, w.resizable);
    gtk_window_set_decorated(parts->window, w.decorated && !w.fullscreen);
    if (w.fullscreen) gtk_window_fullscreen(parts->window);
    if (context.icon) set_icon(parts->window, *context.icon);
    gtk_container_add(GTK_CONTAINER(window), view);
    // On the window, so it runs before the web view sees the key.
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), parts.get());
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), parts.get());
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer count) {
                       if (--*static_cast<int*>(count) == 0) gtk_main_quit();
                     }),
                     &open_windows);
    ++open_windows;

    webkit_web_view_load_uri(parts->view, context.frontend_url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(parts->window);
    focus_view(*parts);
    windows_.emplace(w.label, std::move(parts));
  }
  // A second start asked for the till's window.
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     for (auto& [label, parts] : static_cast<GtkBackend*>(self)->windows_) {
                       gtk_window_present(parts->window);
                       focus_view(*parts);
                     }
                   }),
                   this);
  gtk_main();
  for (auto& [label, parts] : windows_)
    if (parts->hung_timer) g_source_remove(parts->hung_timer);
  g_object_unref(web);
  if (pin.cert) g_object_unref(pin.cert);
  g_object_unref(app);
  return {};
}

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace kestro::host
