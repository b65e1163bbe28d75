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

namespace kestro::host {
namespace {

constexpr const char* bridge_world = "kestro-bridge";
constexpr const char* handler_name = "kestro";

struct WindowParts {
  std::string label;
  std::string frontend_url;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  MessageSink* sink = nullptr;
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

// F5 and Ctrl+R reload the page, as the web view does on Windows: a till whose
// POS server was down recovers without a context menu. Zoom keys stay unbound.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  const auto* parts = static_cast<WindowParts*>(data);
  const GdkModifierType mods = static_cast<GdkModifierType>(
      event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_SHIFT_MASK));
  const bool f5 = event->keyval == GDK_KEY_F5 && mods == 0;
  const bool ctrl_r = (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R) && mods == GDK_CONTROL_MASK;
  if (!f5 && !ctrl_r) return FALSE;
  const char* uri = webkit_web_view_get_uri(parts->view);
  // Nothing loaded yet (the first load failed before it began): start it again.
  if (uri && *uri)
    webkit_web_view_reload(parts->view);
  else
    webkit_web_view_load_uri(parts->view, parts->frontend_url.c_str());
  return TRUE;
}

WebKitWebContext* make_web_context(const Context& c, const detail::EngineSettings& engine,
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
    webkit_web_context_allow_tls_certificate_for_host(web, cert, c.frontend_host.c_str());
    g_object_unref(cert);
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

Status GtkBackend::run(const Context& context, const BridgeScripts& scripts, MessageSink& sink) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return make_error(display && *display ? std::string("cannot open display ") + display
                                          : std::string("cannot open display: DISPLAY is not set"));
  }
  std::string error;
  const detail::EngineSettings engine = detail::engine_settings();
  WebKitWebContext* web = make_web_context(context, engine, error);
  if (!web) return make_error(error);

  int open_windows = 0;
  for (const auto& w : context.windows) {
    auto parts = std::make_unique<WindowParts>();
    parts->label = w.label;
    parts->frontend_url = context.frontend_url;
    parts->sink = &sink;
    WebKitUserContentManager* content = make_content_manager(scripts, parts.get());
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (!view) return make_error("the web view could not be created");
    parts->view = WEBKIT_WEB_VIEW(view);
    apply_view_settings(parts->view, engine);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return make_error("the window could not be created");
    parts->window = GTK_WINDOW(window);
    gtk_window_set_title(parts->window, w.title.c_str());
    gtk_window_set_default_size(parts->window, w.inner_size.width, w.inner_size.height);
    if (w.centred) gtk_window_set_position(parts->window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(parts->window, w.resizable);
    gtk_window_set_decorated(parts->window, w.decorated);
    if (context.icon) set_icon(parts->window, *context.icon);
    gtk_container_add(GTK_CONTAINER(window), view);
    // On the window, so it runs before the web view sees the key.
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), parts.get());
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer count) {
                       if (--*static_cast<int*>(count) == 0) gtk_main_quit();
                     }),
                     &open_windows);
    ++open_windows;

    webkit_web_view_load_uri(parts->view, context.frontend_url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(parts->window);
    windows_.emplace(w.label, std::move(parts));
  }
  g_object_unref(web);
  gtk_main();
  return {};
}

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace kestro::host
