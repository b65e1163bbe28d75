// The window backend over WebView2 on Windows: one Win32 window per configured
// window, a web view in each, the page bridge over window.chrome.webview.
#include <windows.h>
// The SDK and the shell headers build on windows.h.
#include <WebView2.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/backend.hpp"
#include "host/origin.hpp"
#include "host/webview2/com.hpp"
#include "host/webview2/dpi.hpp"
#include "host/webview2/loader.hpp"
#include "host/webview2/transport_script.hpp"

namespace kestro::host {
namespace {

using webview2::Com;
using webview2::handler;
using webview2::narrow;
using webview2::no_runtime_text;
using webview2::retain;
using webview2::take_string;
using webview2::widen;

constexpr UINT wm_task = WM_APP + 1;
// What a second start posts to the running window: come to the front.
constexpr const wchar_t* activate_message = L"KestroPOS.Activate";
constexpr const wchar_t* window_class = L"KestroPOSWindow";
constexpr const wchar_t* task_class = L"KestroPOSTasks";

// A document that can be answered: the top-level one of a web view, or a frame's.
// A new document in the same place bumps `generation`, so a reply to the old one
// is dropped instead of reaching the page that replaced it.
struct Document {
  Com<ICoreWebView2> view;
  Com<ICoreWebView2Frame2> frame;
  std::uint64_t generation = 0;
  const void* window = nullptr;  // the Window it is in
};

// The text of a start-up failure: what failed and where, the code last for support.
std::string failure_text(std::string_view what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " (" + code + ")";
}

// Why a web view's process failed, for the job log.
const char* failed_kind(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return "browser_exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return "renderer_exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return "renderer_unresponsive";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
      return "frame_renderer_exited";
    default:
      return nullptr;  // a helper process: the runtime starts another by itself
  }
}

HICON make_icon(const Icon& icon) {
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof(bi);
  bi.bV5Width = static_cast<LONG>(icon.width);
  bi.bV5Height = -static_cast<LONG>(icon.height);  // rows top to bottom
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP color =
      ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  const std::size_t pixels = std::size_t{icon.width} * icon.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  // The alpha channel decides; the mask only has to exist.
  const std::vector<unsigned char> zeros(((icon.width + 15) / 16) * 2 * icon.height, 0);
  HBITMAP mask =
      ::CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, zeros.data());
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON result = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(color);
  return result;
}

class WebView2Backend;

struct Window {
  std::string label;
  WindowConfig config;
  HWND hwnd = nullptr;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  std::uint64_t top = 0;     // the document id of its top-level document
  std::string last_pos_url;  // the last POS address its page loaded: what a crash loads again
  bool minimized = false;
  WebView2Backend* backend = nullptr;
};

class WebView2Backend final : public Backend {
 public:
  Status run(const Context& context, const BridgeScripts& scripts, MessageSink& sink) override;
  Status run_alone(const Context& context, const BridgeScripts& scripts, MessageSink& sink);

  void run_on_ui_thread(std::function<void()> fn) override {
    if (::GetCurrentThreadId() == ui_thread_) return fn();
    post_task(std::move(fn));
  }
  // Queues `fn` for the UI thread's loop, never at once: for work that must not
  // run inside one of the runtime's callbacks.
  void post_task(std::function<void()> fn) {
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    const std::lock_guard<std::mutex> lock(tasks_mutex_);
    if (tasks_ && ::PostMessageW(tasks_, wm_task, 0, reinterpret_cast<LPARAM>(task.get()))) task.release();
    // Else the loop has ended: what the task holds is dropped here.
  }

  // Environment
  std::string window_title(std::string_view label) const override {
    const HWND h = find(label).hwnd;
    std::wstring title(static_cast<std::size_t>(::GetWindowTextLengthW(h)) + 1, L'\0');
    title.resize(static_cast<std::size_t>(::GetWindowTextW(h, title.data(), static_cast<int>(title.size()))));
    return narrow(title);
  }
  Size window_inner_size(std::string_view label) const override {
    const HWND h = find(label).hwnd;
    RECT r{};
    ::GetClientRect(h, &r);
    const double scale = scale_of(h);
    return {static_cast<int>((r.right - r.left) / scale + 0.5),
            static_cast<int>((r.bottom - r.top) / scale + 0.5)};
  }
  double window_scale_factor(std::string_view label) const override { return scale_of(find(label).hwnd); }
  Status open_with_default_handler(const std::string& url) override {
    const std::wstring target = widen(url);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (::ShellExecuteExW(&info)) return {};
    return make_error("no handler opened the address (os error " + std::to_string(::GetLastError()) + ")");
  }

  // A reply envelope for the document `id` as it was at `generation`; dropped
  // when that document has gone or another has taken its place.
  void deliver(std::uint64_t id, std::uint64_t generation, const std::string& envelope) {
    const auto it = documents_.find(id);
    if (it == documents_.end() || it->second.generation != generation) return;
    const std::wstring json = widen(envelope);
    if (it->second.frame)
      it->second.frame->PostWebMessageAsJson(json.c_str());
    else if (it->second.view)
      it->second.view->PostWebMessageAsJson(json.c_str());
  }

  void window_destroyed(Window& w) {
    if (w.controller) w.controller->Close();
    w.controller = Com<ICoreWebView2Controller>();
    w.view = Com<ICoreWebView2>();
    documents_.erase(w.top);
    w.hwnd = nullptr;
    if (--open_windows_ == 0) ::PostQuitMessage(0);
  }

  void resized(Window& w, bool minimized) {
    // Minimized, the page is hidden (it may stop drawing) rather than sized to nothing.
    if (minimized != w.minimized && w.controller) w.controller->put_IsVisible(minimized ? FALSE : TRUE);
    w.minimized = minimized;
    if (!w.controller || minimized) return;
    RECT r{};
    ::GetClientRect(w.hwnd, &r);
    w.controller->put_Bounds(r);
  }

  // Keys, and a barcode scanner typing as a keyboard, go to the page.
  void focus(Window& w) {
    if (w.controller && !w.minimized) w.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  // A second start asked for this window.
  void bring_to_front(Window& w) {
    if (::IsIconic(w.hwnd)) ::ShowWindow(w.hwnd, SW_RESTORE);
    ::SetForegroundWindow(w.hwnd);
    focus(w);
  }

  UINT activate_message_id() const { return activate_message_; }

  // Replies still owed to pages: one Sender each, released on the UI thread
  // once its reply has been posted or dropped.
  void call_started() { ++calls_; }
  void call_ended() {
    if (--calls_ == 0 && ::GetCurrentThreadId() == ui_thread_ && update_due_)
      post_task([this] { update_if_due(); });
  }

 private:
  static double scale_of(HWND h) { return webview2::dpi_for_window(h) / 96.0; }

  const Window& find(std::string_view label) const {
    for (const auto& w : windows_)
      if (w->label == label) return *w;
    return *windows_.front();
  }

  // A fatal start-up failure: the loop ends and run() returns it.
  void fail(std::string text) {
    if (!failure_) failure_ = std::move(text);
    ::PostQuitMessage(1);
  }
  void fail(std::string_view what, HRESULT hr) {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return fail(no_runtime_text());
    fail(failure_text(what, hr));
  }
  // The environment could not be made: the profile folder is what it usually is about.
  void environment_failed(HRESULT hr) {
    const std::string folder = webview2::narrow(data_folder_);
    if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_STATE))
      return fail(
          "la carpeta de perfil de la vista web " + folder +
              " está en uso por otro programa con otras opciones; cierre ese programa y vuelva a abrir "
              "Kestro POS",
          hr);
    if (hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) ||
        hr == HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT))
      return fail("no se puede escribir en la carpeta de perfil de la vista web " + folder, hr);
    fail("no se pudo crear el entorno de la vista web con la carpeta de perfil " + folder, hr);
  }

  Status start();
  Status create_window(Window& w);
  void create_environment();
  void environment_ready(Com<ICoreWebView2Environment> env);
  void process_failed(Window& w, COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void close_views(const char* why);
  void update_if_due();
  void forget_documents(const Window& w);
  std::string start_url(const Window& w) const {
    return w.last_pos_url.empty() ? context_->frontend_url : w.last_pos_url;
  }
  bool on_key(Window& w, ICoreWebView2AcceleratorKeyPressedEventArgs* args);
  void controller_ready(Window& w, Com<ICoreWebView2Controller> controller);
  void attach_frame(const Window& w, Com<ICoreWebView2Frame> frame);
  void on_message(const Window& w, std::uint64_t document, ICoreWebView2WebMessageReceivedEventArgs* args);
  void on_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args);

  std::uint64_t add_document(Document d, const Window& w) {
    d.window = &w;
    documents_.emplace(++last_document_, std::move(d));
    return last_document_;
  }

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
  std::optional<webview2::Loader> loader_;
  std::wstring data_folder_;
  bool recreating_ = false;  // a new environment is on its way after the browser process exited
  Com<ICoreWebView2Environment> env_;
  // An updated runtime waits for the old one's browser process to end.
  Com<ICoreWebView2Environment5> retired_env_;
  EventRegistrationToken retired_token_{};
  bool update_due_ = false;  // the runtime was updated; the web views move to it when no call is owed
  std::atomic<int> calls_{0};
  UINT activate_message_ = 0;
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* w = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case WM_SIZE:
      if (w) w->backend->resized(*w, wp == SIZE_MINIMIZED);
      return 0;
    case WM_ACTIVATE:
      if (w && LOWORD(wp) != WA_INACTIVE) w->backend->focus(*w);
      break;
    case WM_SETFOCUS:
      if (w) w->backend->focus(*w);
      return 0;
    case WM_DPICHANGED: {
      // Keeps the logical size on a monitor of another scale.
      const auto* r = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      if (w) w->backend->window_destroyed(*w);
      return 0;
    default:
      if (w && msg == w->backend->activate_message_id()) {
        w->backend->bring_to_front(*w);
        return 0;
      }
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK task_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == wm_task) {
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
    (*task)();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// The way back to the document that sent one message, as it was then.
class Sender final : public ReplyTarget {
 public:
  Sender(WebView2Backend& backend, std::uint64_t document, std::uint64_t generation)
      : backend_(backend), document_(document), generation_(generation) {
    backend_.call_started();
  }
  ~Sender() override { backend_.call_ended(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void post(const std::string& envelope) override { backend_.deliver(document_, generation_, envelope); }

 private:
  WebView2Backend& backend_;
  std::uint64_t document_;
  std::uint64_t generation_;
};

Status WebView2Backend::create_window(Window& w) {
  const DWORD style =
      w.config.resizable ? WS_OVERLAPPEDWINDOW : (WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX));
  const DWORD ex_style = 0;
  const std::wstring title = widen(w.config.title);
  const bool framed = w.config.decorated && !w.config.fullscreen;
  // Made hidden on the primary monitor, so that it has that monitor's scale.
  w.hwnd = ::CreateWindowExW(ex_style, window_class, title.c_str(), framed ? style : WS_POPUP, 0, 0, 100, 100,
                             nullptr, nullptr, ::GetModuleHandleW(nullptr), &w);
  if (!w.hwnd)
    return make_error("no se pudo crear la ventana (error del sistema " + std::to_string(::GetLastError()) +
                      ")");
  ++open_windows_;
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  ::GetMonitorInfoW(::MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTOPRIMARY), &mi);
  const UINT dpi = webview2::dpi_for_window(w.hwnd);
  RECT r{0, 0, ::MulDiv(w.config.inner_size.width, static_cast<int>(dpi), 96),
         ::MulDiv(w.config.inner_size.height, static_cast<int>(dpi), 96)};
  webview2::adjust_window_rect_for_dpi(r, static_cast<DWORD>(::GetWindowLongPtrW(w.hwnd, GWL_STYLE)),
                                       ex_style, dpi);
  // Full screen: the whole monitor, task bar included.
  if (w.config.fullscreen) r = mi.rcMonitor;
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  int x = w.config.fullscreen ? mi.rcMonitor.left : 0;
  int y = w.config.fullscreen ? mi.rcMonitor.top : 0;
  if (w.config.centred && !w.config.fullscreen) {
    x = mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - width) / 2;
    y = mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - height) / 2;
  }
  ::SetWindowPos(w.hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  if (icon_) {
    ::SendMessageW(w.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    ::SendMessageW(w.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  }
  return {};
}

void WebView2Backend::environment_ready(Com<ICoreWebView2Environment> env) {
  env_ = env;
  EventRegistrationToken token{};
  env->add_NewBrowserVersionAvailable(handler<ICoreWebView2NewBrowserVersionAvailableEventHandler>(
                                          IID_ICoreWebView2NewBrowserVersionAvailableEventHandler,
                                          [this](ICoreWebView2Environment*, IUnknown*) {
                                            update_due_ = true;
                                            post_task([this] { update_if_due(); });
                                            return S_OK;
                                          })
                                          .get(),
                                      &token);
  for (auto& wp : windows_) {
    Window* w = wp.get();
    if (!w->hwnd) continue;  // closed meanwhile
    const HRESULT hr = env->CreateCoreWebView2Controller(
        w->hwnd, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                     [this, w](HRESULT result, ICoreWebView2Controller* controller) {
                       if (FAILED(result) || !controller) {
                         fail("no se pudo crear la vista web en la ventana " + w->label,
                              FAILED(result) ? result : E_FAIL);
                       } else {
                         controller_ready(*w, retain(controller));
                       }
                       return S_OK;
                     })
                     .get());
    if (FAILED(hr)) return fail("no se pudo crear la vista web en la ventana " + w->label, hr);
  }
}

void WebView2Backend::create_environment() {
  const HRESULT hr = loader_->create_environment(
      data_folder_, handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                        [this](HRESULT result, ICoreWebView2Environment* env) {
                          recreating_ = false;
                          if (FAILED(result) || !env)
                            environment_failed(FAILED(result) ? result : E_FAIL);
                          else
                            environment_ready(retain(env));
                          return S_OK;
                        })
                        .get());
  if (FAILED(hr)) environment_failed(hr);
}

void WebView2Backend::forget_documents(const Window& w) {
  for (auto it = documents_.begin(); it != documents_.end();)
    it = it->second.window == &w ? documents_.erase(it) : std::next(it);
}

// A dead or hung renderer: the last POS address in a new one. The browser
// process gone: every window's web view is gone with it, so a new environment,
// controller and bridge script come before the page is loaded again.
void WebView2Backend::process_failed(Window& w, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  const char* why = failed_kind(kind);
  if (!why) return;
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    forget_documents(w);
    w.top = add_document(Document{w.view, {}, 0}, w);
    const std::string url = start_url(w);
    sink_->page_lost({w.label, why, url});
    w.view->Navigate(widen(url).c_str());
    return;
  }
  if (recreating_) return;  // every web view of the environment tells the same
  recreating_ = true;
  update_due_ = false;  // the new environment has the updated runtime anyway
  env_ = Com<ICoreWebView2Environment>();
  close_views(why);
  create_environment();
}

void WebView2Backend::close_views(const char* why) {
  for (auto& w : windows_) {
    if (!w->controller) continue;
    forget_documents(*w);
    w->controller->Close();
    w->controller = Com<ICoreWebView2Controller>();
    w->view = Com<ICoreWebView2>();
    sink_->page_lost({w->label, why, start_url(*w)});
  }
}

// The runtime was updated while the till runs: its web views move to the new
// version at the first moment no reply is owed to a page, so no call is lost
// to the move.
void WebView2Backend::update_if_due() {
  if (!update_due_ || calls_ != 0 || recreating_ || !env_) return;
  update_due_ = false;
  recreating_ = true;
  auto env5 = env_.query<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5);
  env_ = Com<ICoreWebView2Environment>();
  // The profile folder is the old browser's until its processes have ended: an
  // environment made sooner would be served by it, still the old version.
  const auto exited = handler<ICoreWebView2BrowserProcessExitedEventHandler>(
      IID_ICoreWebView2BrowserProcessExitedEventHandler,
      [this](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
        post_task([this] {
          if (!retired_env_) return;
          retired_env_->remove_BrowserProcessExited(retired_token_);
          retired_env_ = Com<ICoreWebView2Environment5>();
          create_environment();
        });
        return S_OK;
      });
  if (env5 && SUCCEEDED(env5->add_BrowserProcessExited(exited.get(), &retired_token_))) retired_env_ = env5;
  close_views("browser_updated");
  if (!retired_env_) create_environment();
}

// The till's keys, with the browser's own off (print preview, find, back and
// forward): F5 and Ctrl+R reload, Alt+Home goes back to the POS root.
bool WebView2Backend::on_key(Window& w, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  COREWEBVIEW2_KEY_EVENT_KIND kind{};
  UINT key = 0;
  if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key))) return false;
  const bool ctrl = ::GetKeyState(VK_CONTROL) < 0;
  const bool shift = ::GetKeyState(VK_SHIFT) < 0;
  if (kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && !shift &&
      ((key == VK_F5 && !ctrl) || (key == 'R' && ctrl))) {
    w.view->Reload();
    return true;
  }
  if (kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN && key == VK_HOME && !ctrl && !shift) {
    w.view->Navigate(widen(context_->frontend_url).c_str());
    return true;
  }
  return false;
}

void WebView2Backend::controller_ready(Window& w, Com<ICoreWebView2Controller> controller) {
  if (!w.hwnd) return;  // closed meanwhile
  w.controller = controller;
  if (FAILED(controller->get_CoreWebView2(w.view.put())) || !w.view)
    return fail("no se pudo crear la vista web en la ventana " + w.label, E_NOINTERFACE);
  ICoreWebView2* view = w.view.get();

  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    // The page reaches the host through the bridge only.
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsZoomControlEnabled(w.config.zoom_keys ? TRUE : FALSE);
#if defined(NDEBUG)
    settings->put_AreDevToolsEnabled(FALSE);
#endif
    // A till's input: no menus or status bar of the browser's, no pinch zoom,
    // no swipe back and forward, no browser keys (on_key gives back reloading).
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    if (auto s3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
      s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    if (auto s4 = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4))
      s4->put_IsGeneralAutofillEnabled(TRUE);
    if (auto s5 = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5))
      s5->put_IsPinchZoomEnabled(FALSE);
    if (auto s6 = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6))
      s6->put_IsSwipeNavigationEnabled(FALSE);
  }

  forget_documents(w);
  w.top = add_document(Document{w.view, {}, 0}, w);
  EventRegistrationToken token{};
  view->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this, &w](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            // The top document as it is now: a crash puts another in its place.
            on_message(w, w.top, args);
            return S_OK;
          })
          .get(),
      &token);
  Window* wp = &w;
  view->add_ContentLoading(handler<ICoreWebView2ContentLoadingEventHandler>(
                               IID_ICoreWebView2ContentLoadingEventHandler,
                               [this, wp](ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs*) {
                                 if (auto it = documents_.find(wp->top); it != documents_.end())
                                   ++it->second.generation;
                                 LPWSTR raw = nullptr;
                                 if (sender && SUCCEEDED(sender->get_Source(&raw))) {
                                   std::string url = take_string(raw);
                                   if (same_origin(url, context_->frontend_origin))
                                     wp->last_pos_url = std::move(url);
                                 }
                                 return S_OK;
                               })
                               .get(),
                           &token);
  view->add_ProcessFailed(handler<ICoreWebView2ProcessFailedEventHandler>(
                              IID_ICoreWebView2ProcessFailedEventHandler,
                              [this, wp](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                if (wp->view && SUCCEEDED(args->get_ProcessFailedKind(&kind)))
                                  process_failed(*wp, kind);
                                return S_OK;
                              })
                              .get(),
                          &token);
  controller->add_AcceleratorKeyPressed(
      handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
          IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
          [this, wp](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            if (wp->view && on_key(*wp, args)) args->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &token);
  // Tab past the page's last field: nothing else in the window can take the
  // keys, so the focus goes round inside the page.
  controller->add_MoveFocusRequested(
      handler<ICoreWebView2MoveFocusRequestedEventHandler>(
          IID_ICoreWebView2MoveFocusRequestedEventHandler,
          [wp](ICoreWebView2Controller* sender, ICoreWebView2MoveFocusRequestedEventArgs* args) {
            COREWEBVIEW2_MOVE_FOCUS_REASON reason{};
            if (FAILED(args->get_Reason(&reason))) return S_OK;
            args->put_Handled(TRUE);
            if (wp->controller) sender->MoveFocus(reason);
            return S_OK;
          })
          .get(),
      &token);
  // No second window: `_blank` links go through the shell component or nowhere.
  view->add_NewWindowRequested(handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                   IID_ICoreWebView2NewWindowRequestedEventHandler,
                                   [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                     args->put_Handled(TRUE);
                                     return S_OK;
                                   })
                                   .get(),
                               &token);
  // Frames reach the host only through their own message event.
  if (auto v4 = w.view.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    v4->add_FrameCreated(handler<ICoreWebView2FrameCreatedEventHandler>(
                             IID_ICoreWebView2FrameCreatedEventHandler,
                             [this, &w](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
                               Com<ICoreWebView2Frame> frame;
                               if (SUCCEEDED(args->get_Frame(frame.put())) && frame) attach_frame(w, frame);
                               return S_OK;
                             })
                             .get(),
                         &token);
  }
  if (!context_->trusted_cert_pem.empty()) {
    if (auto v14 = w.view.query<ICoreWebView2_14>(IID_ICoreWebView2_14)) {
      v14->add_ServerCertificateErrorDetected(
          handler<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
              IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
              [this](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
                on_certificate_error(args);
                return S_OK;
              })
              .get(),
          &token);
    }
  }

  controller->put_IsVisible(TRUE);
  w.minimized = false;
  resized(w, ::IsIconic(w.hwnd) != FALSE);
  const std::wstring script = widen(script_);
  const HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(
      script.c_str(), handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                          [this, wp](HRESULT result, LPCWSTR) {
                            if (FAILED(result)) {
                              fail("no se pudo añadir el puente de la página a la vista web", result);
                              return S_OK;
                            }
                            if (!wp->view) return S_OK;
                            // Only now: the first document must already have the bridge.
                            wp->view->Navigate(widen(start_url(*wp)).c_str());
                            if (!::IsWindowVisible(wp->hwnd)) {
                              ::ShowWindow(wp->hwnd, SW_SHOWNORMAL);
                              ::SetForegroundWindow(wp->hwnd);
                            }
                            ::SetFocus(wp->hwnd);
                            focus(*wp);
                            return S_OK;
                          })
                          .get());
  if (FAILED(hr)) fail("no se pudo añadir el puente de la página a la vista web", hr);
}

void WebView2Backend::attach_frame(const Window& w, Com<ICoreWebView2Frame> frame) {
  auto frame2 = frame.query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
  if (!frame2) return;  // a runtime without frame messages: such a frame cannot call
  const std::uint64_t id = add_document(Document{{}, frame2, 0}, w);
  EventRegistrationToken token{};
  frame2->add_WebMessageReceived(
      handler<ICoreWebView2FrameWebMessageReceivedEventHandler>(
          IID_ICoreWebView2FrameWebMessageReceivedEventHandler,
          [this, &w, id](ICoreWebView2Frame*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            on_message(w, id, args);
            return S_OK;
          })
          .get(),
      &token);
  frame2->add_ContentLoading(handler<ICoreWebView2FrameContentLoadingEventHandler>(
                                 IID_ICoreWebView2FrameContentLoadingEventHandler,
                                 [this, id](ICoreWebView2Frame*, ICoreWebView2ContentLoadingEventArgs*) {
                                   if (auto it = documents_.find(id); it != documents_.end())
                                     ++it->second.generation;
                                   return S_OK;
                                 })
                                 .get(),
                             &token);
  frame->add_Destroyed(
      handler<ICoreWebView2FrameDestroyedEventHandler>(IID_ICoreWebView2FrameDestroyedEventHandler,
                                                       [this, id](ICoreWebView2Frame*, IUnknown*) {
                                                         documents_.erase(id);
                                                         return S_OK;
                                                       })
          .get(),
      &token);
  // Frames inside frames, at any depth.
  if (auto frame7 = frame.query<ICoreWebView2Frame7>(IID_ICoreWebView2Frame7)) {
    frame7->add_FrameCreated(handler<ICoreWebView2FrameChildFrameCreatedEventHandler>(
                                 IID_ICoreWebView2FrameChildFrameCreatedEventHandler,
                                 [this, &w](ICoreWebView2Frame*, ICoreWebView2FrameCreatedEventArgs* args) {
                                   Com<ICoreWebView2Frame> child;
                                   if (SUCCEEDED(args->get_Frame(child.put())) && child)
                                     attach_frame(w, child);
                                   return S_OK;
                                 })
                                 .get(),
                             &token);
  }
}

void WebView2Backend::on_message(const Window& w, std::uint64_t document,
                                 ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw_source = nullptr;
  if (FAILED(args->get_Source(&raw_source))) return;
  const std::string source = take_string(raw_source);
  LPWSTR raw_text = nullptr;
  // The bridge posts text; anything else is not a call.
  if (FAILED(args->TryGetWebMessageAsString(&raw_text))) return;

  const auto it = documents_.find(document);
  if (it == documents_.end()) return;
  PageMessage m;
  m.text = take_string(raw_text);
  m.origin = origin_of_source(source);
  m.window = w.label;
  m.sender = std::make_unique<Sender>(*this, document, it->second.generation);
  sink_->receive(std::move(m));
}

void WebView2Backend::on_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_RequestUri(&raw_uri))) return;
  const std::string uri = take_string(raw_uri);
  Com<ICoreWebView2Certificate> cert;
  if (FAILED(args->get_ServerCertificate(cert.put())) || !cert) return;
  LPWSTR raw_pem = nullptr;
  if (FAILED(cert->ToPemEncoding(&raw_pem))) return;
  if (pinned_certificate_allows(uri, take_string(raw_pem), context_->frontend_host,
                                context_->trusted_cert_pem))
    args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
}

Status WebView2Backend::start() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = window_class;
  WNDCLASSEXW rc{};
  rc.cbSize = sizeof(rc);
  rc.lpfnWndProc = task_proc;
  rc.hInstance = instance;
  rc.lpszClassName = task_class;
  if (!::RegisterClassExW(&wc) || !::RegisterClassExW(&rc))
    return make_error("no se pudo registrar la clase de la ventana (error del sistema " +
                      std::to_string(::GetLastError()) + ")");
  activate_message_ = ::RegisterWindowMessageW(activate_message);

  auto loader = webview2::load_loader();
  if (!loader) return make_error(loader.error());
  if (auto version = loader.value().runtime_version(); !version) return make_error(version.error());
  loader_ = loader.value();
  auto data_folder = webview2::user_data_folder();
  if (!data_folder) return make_error(data_folder.error());
  data_folder_ = data_folder.value();

  // Takes work from other threads (replies of the scan) to this one.
  const HWND task_window =
      ::CreateWindowExW(0, task_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!task_window) return make_error("no se pudo crear la ventana de mensajes");
  {
    const std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks_ = task_window;
  }

  if (context_->icon) icon_ = make_icon(*context_->icon);
  Status status;
  for (const auto& config : context_->windows) {
    auto w = std::make_unique<Window>();
    w->label = config.label;
    w->config = config;
    w->backend = this;
    if (status = create_window(*w); !status) break;
    windows_.push_back(std::move(w));
  }
  if (status && windows_.empty()) status = make_error("no hay ninguna ventana configurada");
  if (status) {
    create_environment();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (failure_) status = make_error(*failure_);
  }

  for (auto& w : windows_)
    if (w->hwnd) ::DestroyWindow(w->hwnd);
  {
    const std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks_ = nullptr;
  }
  // Work still queued goes nowhere now.
  MSG msg;
  while (::PeekMessageW(&msg, task_window, wm_task, wm_task, PM_REMOVE))
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  ::DestroyWindow(task_window);
  documents_.clear();
  windows_.clear();
  env_ = Com<ICoreWebView2Environment>();
  retired_env_ = Com<ICoreWebView2Environment5>();
  if (icon_) ::DestroyIcon(icon_);
  return status;
}

// One till, one window: a second start hands over to the running one and ends.
// True when another copy holds the window.
bool another_copy_runs(const Context& context, HANDLE& mutex) {
  const std::wstring name = L"Local\\" + widen(context.identity.identifier) + L".window";
  mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (!mutex || ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  // The first copy may still be starting; once its window exists it comes to the front.
  for (int tries = 0; tries < 50; ++tries) {
    if (const HWND running = ::FindWindowW(window_class, nullptr)) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(running, &pid);
      ::AllowSetForegroundWindow(pid);
      ::PostMessageW(running, ::RegisterWindowMessageW(activate_message), 0, 0);
      break;
    }
    ::Sleep(100);
  }
  return true;
}

Status WebView2Backend::run(const Context& context, const BridgeScripts& scripts, MessageSink& sink) {
  HANDLE mutex = nullptr;
  if (another_copy_runs(context, mutex)) {
    ::CloseHandle(mutex);
    return {};
  }
  Status status = run_alone(context, scripts, sink);
  if (mutex) ::CloseHandle(mutex);
  return status;
}

Status WebView2Backend::run_alone(const Context& context, const BridgeScripts& scripts, MessageSink& sink) {
  context_ = &context;
  sink_ = &sink;
  script_ = webview2::document_script(scripts);
  ui_thread_ = ::GetCurrentThreadId();
  webview2::prepare_process();
  // The runtime wants a single-threaded apartment on its UI thread.
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    return make_error("no se pudo iniciar COM en el hilo de la ventana");
  Status status = start();
  ::CoUninitialize();
  return status;
}

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<WebView2Backend>(); }

}  // namespace kestro::host
