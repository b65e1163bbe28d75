// The outer window of each configured window: its class and procedure, its
// style and placement on the monitor at its DPI, minimize, focus, and what the
// page may ask about it.
#include "host/webview2/backend.hpp"
// The shell's header builds on windows.h.
#include <shellapi.h>

#include <string>
#include <vector>

#include "host/webview2/dpi.hpp"
#include "host/webview2/geometry.hpp"

namespace kestro::host::webview2 {
namespace {

// Converts the window's DPI to a scale against 96, the 100% DPI: at 144 DPI the scale is 1.5.
double scale_of(HWND h) { return dpi_for_window(h) / 96.0; }

// The Window comes from GWLP_USERDATA, which WM_NCCREATE fills; messages sent before that find a
// null `w`, so every case checks it.
LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* w = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    // WM_NCCREATE is the first message and carries the `&w` that create_window passed to
    // CreateWindowExW. It breaks to DefWindowProcW, whose TRUE lets creation go on.
    case WM_NCCREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case WM_SIZE:
      // SIZE_MINIMIZED lets resized hide the page instead of sizing it.
      if (w) w->backend->resized(*w, wp == SIZE_MINIMIZED);
      return 0;
    case WM_ACTIVATE:
      // Activation of any kind but WA_INACTIVE puts the keys in the page. It then falls through to
      // DefWindowProcW for the default handling.
      if (w && LOWORD(wp) != WA_INACTIVE) w->backend->focus(*w);
      break;
    case WM_SETFOCUS:
      if (w) w->backend->focus(*w);
      return 0;
    // `lp` holds the window rectangle the system suggests for the new DPI.
    case WM_DPICHANGED: {
      // Keeps the logical size on a monitor of another scale.
      const auto* r = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      // Closes the web view; the last window to go ends the message loop.
      if (w) w->backend->window_destroyed(*w);
      return 0;
    default:
      // The activate message's id is only known at run time, so it cannot be a case label. A
      // second start posts it to bring this window forward.
      if (w && msg == w->backend->activate_message_id()) {
        w->backend->bring_to_front(*w);
        return 0;
      }
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// Makes a 32-bit top-down BGRA image from `icon.rgba`, which must hold width × height × 4 bytes.
// It returns null when the DIB cannot be made; the caller owns the HICON.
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
    // The masks put red in bits 16–23, which is byte 2 in memory, so red and blue swap places.
    // Green and alpha keep theirs.
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  // The alpha channel decides; the mask only has to exist.
  const std::vector<unsigned char> zeros(((icon.width + 15) / 16) * 2 * icon.height, 0);
  HBITMAP mask =
      ::CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, zeros.data());
  // TRUE makes an icon, not a cursor, and the hotspot fields are then ignored.
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON result = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(color);
  return result;
}

Status WebView2Backend::register_window_class(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = window_class;
  if (!::RegisterClassExW(&wc))
    return make_error("no se pudo registrar la clase de la ventana (error del sistema " +
                      std::to_string(::GetLastError()) + ")");
  // Registering the same name gives the same id in every process, so a second copy's posted
  // message matches this one.
  activate_message_ = ::RegisterWindowMessageW(activate_message);
  return {};
}

Status WebView2Backend::create_window(Window& w) {
  const WindowStyle style = window_style(w.config);
  const std::wstring title = widen(w.config.title);
  // Made hidden on the primary monitor, so that it has that monitor's scale.
  w.hwnd = ::CreateWindowExW(style.ex_style, window_class, title.c_str(), style.style, 0, 0, 100, 100,
                             nullptr, nullptr, ::GetModuleHandleW(nullptr), &w);
  if (!w.hwnd)
    return make_error("no se pudo crear la ventana (error del sistema " + std::to_string(::GetLastError()) +
                      ")");
  // Counts only windows that exist; window_destroyed takes them off again.
  ++open_windows_;
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  ::GetMonitorInfoW(::MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTOPRIMARY), &mi);
  // The size and position are worked out at the window's own DPI, within the primary monitor's
  // full and work areas.
  const Placement place = window_placement(w.config, {mi.rcMonitor, mi.rcWork}, dpi_for_window(w.hwnd),
                                           adjust_window_rect_for_dpi);
  const RECT& r = place.rect;
  ::SetWindowPos(w.hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  if (icon_) {
    ::SendMessageW(w.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    ::SendMessageW(w.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  }
  return {};
}

// An unknown label falls back to the first window, so `windows_` must not be empty.
const Window& WebView2Backend::find(std::string_view label) const {
  for (const auto& w : windows_)
    if (w->label == label) return *w;
  return *windows_.front();
}

std::string WebView2Backend::window_title(std::string_view label) const {
  const HWND h = find(label).hwnd;
  // One extra character makes room for the terminator; the string is then cut to the count
  // actually copied.
  std::wstring title(static_cast<std::size_t>(::GetWindowTextLengthW(h)) + 1, L'\0');
  title.resize(static_cast<std::size_t>(::GetWindowTextW(h, title.data(), static_cast<int>(title.size()))));
  return narrow(title);
}

Size WebView2Backend::window_inner_size(std::string_view label) const {
  const HWND h = find(label).hwnd;
  RECT r{};
  ::GetClientRect(h, &r);
  // Physical pixels become logical ones, rounded to the nearest: 1500 px at scale 1.5 gives 1000.
  const double scale = scale_of(h);
  return {static_cast<int>((r.right - r.left) / scale + 0.5),
          static_cast<int>((r.bottom - r.top) / scale + 0.5)};
}

double WebView2Backend::window_scale_factor(std::string_view label) const {
  return scale_of(find(label).hwnd);
}

Status WebView2Backend::open_with_default_handler(const std::string& url) {
  const std::wstring target = widen(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // NOASYNC waits until the launch is done before returning. NO_UI keeps the shell's error dialogs
  // from showing.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (::ShellExecuteExW(&info)) return {};
  return make_error("no handler opened the address (os error " + std::to_string(::GetLastError()) + ")");
}

void WebView2Backend::window_destroyed(Window& w) {
  close_view(w);
  documents_.erase(w.top);
  // A null hwnd marks the window as closed, and controller callbacks that arrive late check for
  // it.
  w.hwnd = nullptr;
  if (--open_windows_ == 0) ::PostQuitMessage(0);
}

void WebView2Backend::resized(Window& w, bool minimized) {
  // Minimized, the page is hidden (it may stop drawing) rather than sized to nothing.
  if (minimized != w.minimized && w.controller) w.controller->put_IsVisible(minimized ? FALSE : TRUE);
  w.minimized = minimized;
  // Without a controller there is nothing to size yet; controller_ready calls resized once one
  // exists.
  if (!w.controller || minimized) return;
  RECT r{};
  ::GetClientRect(w.hwnd, &r);
  w.controller->put_Bounds(r);
}

// Keys, and a barcode scanner typing as a keyboard, go to the page.
void WebView2Backend::focus(Window& w) {
  // A minimized window's controller is hidden, so focus is left alone.
  if (w.controller && !w.minimized) w.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// A second start asked for this window.
void WebView2Backend::bring_to_front(Window& w) {
  // Restores a minimized window before bringing it forward; otherwise it would stay on the
  // taskbar.
  if (::IsIconic(w.hwnd)) ::ShowWindow(w.hwnd, SW_RESTORE);
  ::SetForegroundWindow(w.hwnd);
  focus(w);
}

}  // namespace kestro::host::webview2
