// The window backend over WebView2 on Windows: one Win32 window per configured
// window, a web view in each, the page bridge over window.chrome.webview. This
// file starts it up and keeps the runtime's objects: the environment, each
// window's controller and web view with their settings, recovery from a crashed
// or updated runtime, and the till's keys. The outer window is window.cpp's,
// the documents that call are documents.cpp's.
#include <objbase.h>

#include <cstdio>
#include <string>

#include "host/webview2/backend.hpp"
#include "host/webview2/transport_script.hpp"

namespace kestro::host::webview2 {
namespace {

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

LRESULT CALLBACK task_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == wm_task) {
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
    (*task)();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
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

}  // namespace

void WebView2Backend::post_task(std::function<void()> fn) {
  auto task = std::make_unique<std::function<void()>>(std::move(fn));
  const std::lock_guard<std::mutex> lock(tasks_mutex_);
  if (tasks_ && ::PostMessageW(tasks_, wm_task, 0, reinterpret_cast<LPARAM>(task.get()))) task.release();
  // Else the loop has ended: what the task holds is dropped here.
}

void WebView2Backend::fail(std::string text) {
  if (!failure_) failure_ = std::move(text);
  ::PostQuitMessage(1);
}

void WebView2Backend::fail(std::string_view what, HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return fail(no_runtime_text());
  fail(failure_text(what, hr));
}

// The environment could not be made: the profile folder is what it usually is about.
void WebView2Backend::environment_failed(HRESULT hr) {
  const std::string folder = narrow(data_folder_);
  if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_STATE))
    return fail("la carpeta de perfil de la vista web " + folder +
                    " está en uso por otro programa con otras opciones; cierre ese programa y vuelva a abrir "
                    "Kestro POS",
                hr);
  if (hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) ||
      hr == HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT))
    return fail("no se puede escribir en la carpeta de perfil de la vista web " + folder, hr);
  fail("no se pudo crear el entorno de la vista web con la carpeta de perfil " + folder, hr);
}

void WebView2Backend::environment_ready(Com<ICoreWebView2Environment> env) {
  env_ = env;
  env_events_.add(env_, &ICoreWebView2Environment::add_NewBrowserVersionAvailable,
                  &ICoreWebView2Environment::remove_NewBrowserVersionAvailable,
                  IID_ICoreWebView2NewBrowserVersionAvailableEventHandler,
                  [this](ICoreWebView2Environment*, IUnknown*) {
                    update_due_ = true;
                    post_task([this] { update_if_due(); });
                    return S_OK;
                  });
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

// The environment went away with its browser process.
void WebView2Backend::drop_environment() {
  env_events_.clear();
  env_ = Com<ICoreWebView2Environment>();
}

// A dead or hung renderer: the last POS address in a new one. The browser
// process gone: every window's web view is gone with it, so a new environment,
// controller and bridge script come before the page is loaded again.
void WebView2Backend::process_failed(Window& w, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  const char* why = failed_kind(kind);
  if (!why) return;
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    new_top_document(w);
    const std::string url = start_url(w);
    sink_->page_lost({w.label, why, url});
    w.view->Navigate(widen(url).c_str());
    return;
  }
  if (recreating_) return;  // every web view of the environment tells the same
  recreating_ = true;
  update_due_ = false;  // the new environment has the updated runtime anyway
  drop_environment();
  close_views(why);
  create_environment();
}

// Its handlers first, so that nothing of the closed web view calls back.
void WebView2Backend::close_view(Window& w) {
  w.events.clear();
  if (w.controller) w.controller->Close();
  w.controller = Com<ICoreWebView2Controller>();
  w.view = Com<ICoreWebView2>();
}

void WebView2Backend::close_views(const char* why) {
  for (auto& w : windows_) {
    if (!w->controller) continue;
    forget_documents(*w);
    close_view(*w);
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
  drop_environment();
  // The profile folder is the old browser's until its processes have ended: an
  // environment made sooner would be served by it, still the old version.
  if (retired_events_.add(env5, &ICoreWebView2Environment5::add_BrowserProcessExited,
                          &ICoreWebView2Environment5::remove_BrowserProcessExited,
                          IID_ICoreWebView2BrowserProcessExitedEventHandler,
                          [this](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
                            post_task([this] {
                              if (!retired_env_) return;
                              retired_events_.clear();
                              retired_env_ = Com<ICoreWebView2Environment5>();
                              create_environment();
                            });
                            return S_OK;
                          }))
    retired_env_ = env5;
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
  apply_settings(w);
  new_top_document(w);
  watch_documents(w);
  watch_view(w);
  controller->put_IsVisible(TRUE);
  w.minimized = false;
  resized(w, ::IsIconic(w.hwnd) != FALSE);
  add_bridge(w);
}

void WebView2Backend::apply_settings(const Window& w) {
  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(w.view->get_Settings(settings.put())) && settings) {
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
}

// What the web view and its controller tell besides the documents' messages.
void WebView2Backend::watch_view(Window& w) {
  Window* wp = &w;
  w.events.add(w.view, &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
               IID_ICoreWebView2ProcessFailedEventHandler,
               [this, wp](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                 COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                 if (wp->view && SUCCEEDED(args->get_ProcessFailedKind(&kind))) process_failed(*wp, kind);
                 return S_OK;
               });
  w.events.add(w.controller, &ICoreWebView2Controller::add_AcceleratorKeyPressed,
               &ICoreWebView2Controller::remove_AcceleratorKeyPressed,
               IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
               [this, wp](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                 if (wp->view && on_key(*wp, args)) args->put_Handled(TRUE);
                 return S_OK;
               });
  // Tab past the page's last field: nothing else in the window can take the
  // keys, so the focus goes round inside the page.
  w.events.add(w.controller, &ICoreWebView2Controller::add_MoveFocusRequested,
               &ICoreWebView2Controller::remove_MoveFocusRequested,
               IID_ICoreWebView2MoveFocusRequestedEventHandler,
               [wp](ICoreWebView2Controller* sender, ICoreWebView2MoveFocusRequestedEventArgs* args) {
                 COREWEBVIEW2_MOVE_FOCUS_REASON reason{};
                 if (FAILED(args->get_Reason(&reason))) return S_OK;
                 args->put_Handled(TRUE);
                 if (wp->controller) sender->MoveFocus(reason);
                 return S_OK;
               });
  // No second window: `_blank` links go through the shell component or nowhere.
  w.events.add(w.view, &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
               IID_ICoreWebView2NewWindowRequestedEventHandler,
               [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                 args->put_Handled(TRUE);
                 return S_OK;
               });
}

// The bridge before the first document, then the page.
void WebView2Backend::add_bridge(Window& w) {
  Window* wp = &w;
  const std::wstring script = widen(script_);
  const HRESULT hr = w.view->AddScriptToExecuteOnDocumentCreated(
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

Status WebView2Backend::start() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (Status registered = register_window_class(instance); !registered) return registered;
  WNDCLASSEXW rc{};
  rc.cbSize = sizeof(rc);
  rc.lpfnWndProc = task_proc;
  rc.hInstance = instance;
  rc.lpszClassName = task_class;
  if (!::RegisterClassExW(&rc))
    return make_error("no se pudo registrar la clase de la ventana (error del sistema " +
                      std::to_string(::GetLastError()) + ")");

  auto loader = load_loader();
  if (!loader) return make_error(loader.error());
  if (auto version = loader.value().runtime_version(); !version) return make_error(version.error());
  loader_ = loader.value();
  auto data_folder = user_data_folder();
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
  // Every handler and reference to the runtime goes before COM does.
  documents_.clear();
  windows_.clear();
  drop_environment();
  retired_events_.clear();
  retired_env_ = Com<ICoreWebView2Environment5>();
  if (icon_) ::DestroyIcon(icon_);
  return status;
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
  script_ = document_script(scripts);
  ui_thread_ = ::GetCurrentThreadId();
  prepare_process();
  // The runtime wants a single-threaded apartment on its UI thread.
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    return make_error("no se pudo iniciar COM en el hilo de la ventana");
  Status status = start();
  ::CoUninitialize();
  return status;
}

}  // namespace kestro::host::webview2

namespace kestro::host {

std::unique_ptr<Backend> make_backend() { return std::make_unique<webview2::WebView2Backend>(); }

}  // namespace kestro::host
