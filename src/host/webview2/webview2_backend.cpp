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
constexpr const wchar_t* window_class = L"KestroPOSWindow";
constexpr const wchar_t* task_class = L"KestroPOSTasks";

// The origin a message's sender has, from the browser's record of the sending
// document. A blob: document has the origin of the URL inside it; data:,
// about: and every other address have none and never match.
std::string origin_of_source(std::string_view source) {
  constexpr std::string_view blob = "blob:";
  if (source.size() > blob.size() && _strnicmp(source.data(), blob.data(), blob.size()) == 0)
    source.remove_prefix(blob.size());
  const auto o = parse_origin(source);
  if (!o) return "null";
  return o->scheme + "://" + o->host + ":" + std::to_string(o->port);
}

// The base64 body of the first certificate of a PEM text, without line breaks.
std::string pem_body(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  const auto b = pem.find(begin);
  if (b == std::string_view::npos) return {};
  const auto e = pem.find(end, b);
  if (e == std::string_view::npos) return {};
  std::string body;
  for (char c : pem.substr(b + begin.size(), e - b - begin.size()))
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body += c;
  return body;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A document that can be answered: the top-level one of a web view, or a frame's.
// A new document in the same place bumps `generation`, so a reply to the old one
// is dropped instead of reaching the page that replaced it.
struct Document {
  Com<ICoreWebView2> view;
  Com<ICoreWebView2Frame2> frame;
  std::uint64_t generation = 0;
};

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
  std::uint64_t top = 0;  // the document id of its top-level document
  WebView2Backend* backend = nullptr;
};

class WebView2Backend final : public Backend {
 public:
  Status run(const Context& context, const BridgeScripts& scripts, MessageSink& sink) override;

  void run_on_ui_thread(std::function<void()> fn) override {
    if (::GetCurrentThreadId() == ui_thread_) return fn();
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

  void resized(Window& w) {
    if (!w.controller) return;
    RECT r{};
    ::GetClientRect(w.hwnd, &r);
    w.controller->put_Bounds(r);
  }

 private:
  static double scale_of(HWND h) { return ::GetDpiForWindow(h) / 96.0; }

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
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    fail(std::string(what) + " (" + code + ")");
  }

  Status start();
  Status create_window(Window& w);
  void environment_ready(Com<ICoreWebView2Environment> env);
  void controller_ready(Window& w, Com<ICoreWebView2Controller> controller);
  void attach_frame(const Window& w, Com<ICoreWebView2Frame> frame);
  void on_message(const Window& w, std::uint64_t document, ICoreWebView2WebMessageReceivedEventArgs* args);
  void on_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args);

  std::uint64_t add_document(Document d) {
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
  int ready_windows_ = 0;
  std::optional<std::string> failure_;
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
      if (w) w->backend->resized(*w);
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
      : backend_(backend), document_(document), generation_(generation) {}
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
  // Made hidden on the primary monitor, so that it has that monitor's scale.
  w.hwnd = ::CreateWindowExW(ex_style, window_class, title.c_str(), w.config.decorated ? style : WS_POPUP, 0,
                             0, 100, 100, nullptr, nullptr, ::GetModuleHandleW(nullptr), &w);
  if (!w.hwnd)
    return make_error("the window could not be created (os error " + std::to_string(::GetLastError()) + ")");
  ++open_windows_;
  const UINT dpi = ::GetDpiForWindow(w.hwnd);
  RECT r{0, 0, ::MulDiv(w.config.inner_size.width, static_cast<int>(dpi), 96),
         ::MulDiv(w.config.inner_size.height, static_cast<int>(dpi), 96)};
  ::AdjustWindowRectExForDpi(&r, static_cast<DWORD>(::GetWindowLongPtrW(w.hwnd, GWL_STYLE)), FALSE, ex_style,
                             dpi);
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  int x = 0;
  int y = 0;
  if (w.config.centred) {
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    ::GetMonitorInfoW(::MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTOPRIMARY), &mi);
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
  for (auto& wp : windows_) {
    Window* w = wp.get();
    const HRESULT hr = env->CreateCoreWebView2Controller(
        w->hwnd, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                     [this, w](HRESULT result, ICoreWebView2Controller* controller) {
                       if (FAILED(result) || !controller) {
                         fail("the web view could not be created", FAILED(result) ? result : E_FAIL);
                       } else {
                         controller_ready(*w, retain(controller));
                       }
                       return S_OK;
                     })
                     .get());
    if (FAILED(hr)) return fail("the web view could not be created", hr);
  }
}

void WebView2Backend::controller_ready(Window& w, Com<ICoreWebView2Controller> controller) {
  if (!w.hwnd) return;  // closed meanwhile
  w.controller = controller;
  if (FAILED(controller->get_CoreWebView2(w.view.put())) || !w.view)
    return fail("the web view could not be created", E_NOINTERFACE);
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
    if (auto s4 = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4))
      s4->put_IsGeneralAutofillEnabled(TRUE);
  }

  w.top = add_document(Document{w.view, {}, 0});
  const std::uint64_t top = w.top;
  EventRegistrationToken token{};
  view->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this, &w, top](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            on_message(w, top, args);
            return S_OK;
          })
          .get(),
      &token);
  view->add_ContentLoading(handler<ICoreWebView2ContentLoadingEventHandler>(
                               IID_ICoreWebView2ContentLoadingEventHandler,
                               [this, top](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                 if (auto it = documents_.find(top); it != documents_.end())
                                   ++it->second.generation;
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

  resized(w);
  controller->put_IsVisible(TRUE);
  const std::wstring script = widen(script_);
  Window* wp = &w;
  const HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(
      script.c_str(), handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                          [this, wp](HRESULT result, LPCWSTR) {
                            if (FAILED(result)) {
                              fail("the page bridge could not be added", result);
                              return S_OK;
                            }
                            if (!wp->view) return S_OK;
                            // Only now: the first document must already have the bridge.
                            const std::wstring url = widen(context_->frontend_url);
                            wp->view->Navigate(url.c_str());
                            ::ShowWindow(wp->hwnd, SW_SHOWNORMAL);
                            ::SetForegroundWindow(wp->hwnd);
                            ::SetFocus(wp->hwnd);
                            return S_OK;
                          })
                          .get());
  if (FAILED(hr)) fail("the page bridge could not be added", hr);
}

void WebView2Backend::attach_frame(const Window& w, Com<ICoreWebView2Frame> frame) {
  auto frame2 = frame.query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
  if (!frame2) return;  // a runtime without frame messages: such a frame cannot call
  const std::uint64_t id = add_document(Document{{}, frame2, 0});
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
  const auto origin = parse_origin(take_string(raw_uri));
  std::string host = origin ? origin->host : std::string();
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // Only the POS origin's host, and only with the pinned certificate.
  if (host.empty() || host != lower(context_->frontend_host)) return;
  Com<ICoreWebView2Certificate> cert;
  if (FAILED(args->get_ServerCertificate(cert.put())) || !cert) return;
  LPWSTR raw_pem = nullptr;
  if (FAILED(cert->ToPemEncoding(&raw_pem))) return;
  const std::string presented = pem_body(take_string(raw_pem));
  if (presented.empty() || presented != pem_body(context_->trusted_cert_pem)) return;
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
    return make_error("the window class could not be registered (os error " +
                      std::to_string(::GetLastError()) + ")");

  auto loader = webview2::load_loader();
  if (!loader) return make_error(loader.error());
  if (auto version = loader.value().runtime_version(); !version) return make_error(no_runtime_text());
  auto data_folder = webview2::user_data_folder();
  if (!data_folder) return make_error(data_folder.error());

  // Takes work from other threads (replies of the scan) to this one.
  const HWND task_window =
      ::CreateWindowExW(0, task_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!task_window) return make_error("the message window could not be created");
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
  if (status && windows_.empty()) status = make_error("no window is configured");
  if (status) {
    const HRESULT hr = loader.value().create_environment(
        data_folder.value(), handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                                 IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 [this](HRESULT result, ICoreWebView2Environment* env) {
                                   if (FAILED(result) || !env)
                                     fail("the web view environment could not be created",
                                          FAILED(result) ? result : E_FAIL);
                                   else
                                     environment_ready(retain(env));
                                   return S_OK;
                                 })
                                 .get());
    if (FAILED(hr)) fail("the web view environment could not be created", hr);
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
  if (icon_) ::DestroyIcon(icon_);
  return status;
}

Status WebView2Backend::run(const Context& context, const BridgeScripts& scripts, MessageSink& sink) {
  context_ = &context;
  sink_ = &sink;
  script_ = webview2::document_script(scripts);
  ui_thread_ = ::GetCurrentThreadId();
  webview2::prepare_process();
  // The runtime wants a single-threaded apartment on its UI thread.
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    return make_error("COM could not be initialised");
  Status status = start();
  ::CoUninitialize();
  return status;
}

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<WebView2Backend>(); }

}  // namespace kestro::host
