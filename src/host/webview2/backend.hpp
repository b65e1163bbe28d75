// The WebView2 backend's own declarations, shared by its files: the backend
// (webview2_backend.cpp: start-up, the environment, crashes and updates, the
// till's keys), its windows (window.cpp: the outer window, its placement, DPI,
// minimize and focus) and the documents and frames that can call
// (documents.cpp). Never included outside this folder.
#pragma once

#include <windows.h>
// The SDK builds on windows.h.
#include <WebView2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/backend.hpp"
#include "host/webview2/com.hpp"
#include "host/webview2/loader.hpp"
#include "host/webview2/subscriptions.hpp"

namespace kestro::host::webview2 {

inline constexpr UINT wm_task = WM_APP + 1;
// What a second start posts to the running window: come to the front.
inline constexpr const wchar_t* activate_message = L"KestroPOS.Activate";
inline constexpr const wchar_t* window_class = L"KestroPOSWindow";
inline constexpr const wchar_t* task_class = L"KestroPOSTasks";

struct Window;

// The window's icon from the program's own pixels (window.cpp).
HICON make_icon(const Icon& icon);

// A document that can be answered: the top-level one of a web view, or a frame's.
// A new document in the same place bumps `generation`, so a reply to the old one
// is dropped instead of reaching the page that replaced it.
struct Document {
  Com<ICoreWebView2> view;
  Com<ICoreWebView2Frame2> frame;
  std::uint64_t generation = 0;
  const Window* window = nullptr;  // the Window it is in
  Subscriptions events;            // a frame's own events
};

class WebView2Backend;

struct Window {
  std::string label;
  WindowConfig config;
  HWND hwnd = nullptr;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  Subscriptions events;      // of its web view and controller, dropped with them
  std::uint64_t top = 0;     // the document id of its top-level document
  std::string last_pos_url;  // the last POS address its page loaded: what a crash loads again
  bool minimized = false;
  WebView2Backend* backend = nullptr;
};

class WebView2Backend final : public Backend {
 public:
  Status run(const Context& context, const BridgeScripts& scripts, MessageSink& sink) override;

  void run_on_ui_thread(std::function<void()> fn) override {
    if (::GetCurrentThreadId() == ui_thread_) return fn();
    post_task(std::move(fn));
  }
  // Queues `fn` for the UI thread's loop, never at once: for work that must not
  // run inside one of the runtime's callbacks.
  void post_task(std::function<void()> fn);

  // Environment (window.cpp)
  std::string window_title(std::string_view label) const override;
  Size window_inner_size(std::string_view label) const override;
  double window_scale_factor(std::string_view label) const override;
  Status open_with_default_handler(const std::string& url) override;

  // The outer window's life (window.cpp), from its window procedure.
  void window_destroyed(Window& w);
  void resized(Window& w, bool minimized);
  void focus(Window& w);
  void bring_to_front(Window& w);
  UINT activate_message_id() const { return activate_message_; }

  // A reply envelope for the document `id` as it was at `generation`; dropped
  // when that document has gone or another has taken its place (documents.cpp).
  void deliver(std::uint64_t id, std::uint64_t generation, const std::string& envelope);

  // Replies still owed to pages: one Sender each, released on the UI thread
  // once its reply has been posted or dropped.
  void call_started() { ++calls_; }
  void call_ended() {
    if (--calls_ == 0 && ::GetCurrentThreadId() == ui_thread_ && update_due_)
      post_task([this] { update_if_due(); });
  }

 private:
  Status run_alone(const Context& context, const BridgeScripts& scripts, MessageSink& sink);
  Status start();

  // A fatal start-up failure: the loop ends and run() returns it.
  void fail(std::string text);
  void fail(std::string_view what, HRESULT hr);
  void environment_failed(HRESULT hr);

  // The outer window (window.cpp).
  Status register_window_class(HINSTANCE instance);
  Status create_window(Window& w);
  const Window& find(std::string_view label) const;

  // The runtime's objects (webview2_backend.cpp).
  void create_environment();
  void drop_environment();
  void environment_ready(Com<ICoreWebView2Environment> env);
  void controller_ready(Window& w, Com<ICoreWebView2Controller> controller);
  void apply_settings(const Window& w);
  void watch_view(Window& w);
  void add_bridge(Window& w);
  void process_failed(Window& w, COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void close_view(Window& w);
  void close_views(const char* why);
  void update_if_due();
  bool on_key(Window& w, ICoreWebView2AcceleratorKeyPressedEventArgs* args);
  std::string start_url(const Window& w) const {
    return w.last_pos_url.empty() ? context_->frontend_url : w.last_pos_url;
  }

  // Documents and frames (documents.cpp).
  std::uint64_t add_document(const Window& w, Com<ICoreWebView2> view, Com<ICoreWebView2Frame2> frame);
  void forget_documents(const Window& w);
  void new_top_document(Window& w);
  void watch_documents(Window& w);
  void attach_frame(const Window& w, Com<ICoreWebView2Frame> frame);
  void on_message(const Window& w, std::uint64_t document, ICoreWebView2WebMessageReceivedEventArgs* args);
  void on_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args);

  const Context* context_ = nullptr;
  MessageSink* sink_ = nullptr;
  std::string script_;
  DWORD ui_thread_ = 0;
  std::mutex tasks_mutex_;
  HWND tasks_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::map<std::uint64_t, Document> documents_;  // UI thread only
  std::uint64_t last_document_ = 0;
  HICON icon_ = nullptr;
  int open_windows_ = 0;
  std::optional<std::string> failure_;
  std::optional<Loader> loader_;
  std::wstring data_folder_;
  bool recreating_ = false;  // a new environment is on its way after the browser process exited
  Com<ICoreWebView2Environment> env_;
  Subscriptions env_events_;
  // An updated runtime waits for the old one's browser process to end.
  Com<ICoreWebView2Environment5> retired_env_;
  Subscriptions retired_events_;
  bool update_due_ = false;  // the runtime was updated; the web views move to it when no call is owed
  std::atomic<int> calls_{0};
  UINT activate_message_ = 0;
};

}  // namespace kestro::host::webview2
