/*
 * Looks up newer DPI functions of user32 at run time and falls back to older calls when they are
 * missing or fail, so the program still starts where they are absent.
 */
#include "host/webview2/dpi.hpp"

namespace kestro::host::webview2 {
namespace {

// Returns null when user32 is not loaded or does not export `name`; the caller must give the
// function's exact type.
template <class Fn>
Fn user32_function(const char* name) {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(user32, name))) : nullptr;
}

UINT system_dpi() {
  HDC dc = ::GetDC(nullptr);
  // Without a screen device context, or with a reading that is not positive, 96, the unscaled DPI,
  // is used.
  const int dpi = dc ? ::GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc) ::ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

}  // namespace

void make_dpi_aware() {
  using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  // Sizes are then physical pixels, and the window keeps 1280 x 800 logical
  // pixels at any scale instead of being stretched by the system.
  if (auto set_context = user32_function<SetContextFn>("SetProcessDpiAwarenessContext"))
    if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
  ::SetProcessDPIAware();
}

UINT dpi_for_window(HWND window) {
  using DpiFn = UINT(WINAPI*)(HWND);
  // Looked up once, on the first call, and kept for the rest of the process.
  static const auto for_window = user32_function<DpiFn>("GetDpiForWindow");
  // A zero DPI from the function counts as failure and falls through to the system DPI.
  if (for_window)
    if (const UINT dpi = for_window(window)) return dpi;
  return system_dpi();
}

void adjust_window_rect_for_dpi(RECT& r, DWORD style, DWORD ex_style, UINT dpi) {
  using AdjustFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjust = user32_function<AdjustFn>("AdjustWindowRectExForDpi");
  // When the per-DPI function is missing or fails, the rectangle is adjusted without regard to
  // `dpi`.
  if (adjust && adjust(&r, style, FALSE, ex_style, dpi)) return;
  ::AdjustWindowRectEx(&r, style, FALSE, ex_style);
}

}  // namespace kestro::host::webview2
