/*
 * Turns a window configuration, a monitor and a DPI into a window style and outer rectangle; the
 * only measurement comes through the frame function passed in, so results depend on the inputs
 * alone.
 */
#include "host/webview2/geometry.hpp"

namespace kestro::host::webview2 {

WindowStyle window_style(const WindowConfig& config) {
  if (!config.decorated || config.fullscreen) return {WS_POPUP, 0};
  const DWORD overlapped = WS_OVERLAPPEDWINDOW;
  return {config.resizable ? overlapped : overlapped & ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX),
          0};
}

Placement window_placement(const WindowConfig& config, const Monitor& monitor, UINT dpi, FrameMeasure frame) {
  const WindowStyle style = window_style(config);
  Placement out{style.style, style.ex_style, {}};
  if (config.fullscreen) {
    out.rect = monitor.area;
    return out;
  }
  // Logical size to physical pixels: 1280 wide at 144 DPI gives MulDiv(1280, 144, 96) = 1920.
  RECT r{0, 0, ::MulDiv(config.inner_size.width, static_cast<int>(dpi), 96),
         ::MulDiv(config.inner_size.height, static_cast<int>(dpi), 96)};
  frame(r, style.style, style.ex_style, dpi);
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  int x = 0;
  // When not centred, the top-left corner stays at the screen origin.
  int y = 0;
  if (config.centred) {
    x = monitor.work.left + (monitor.work.right - monitor.work.left - width) / 2;
    y = monitor.work.top + (monitor.work.bottom - monitor.work.top - height) / 2;
  }
  out.rect = {x, y, x + width, y + height};
  return out;
}

}  // namespace kestro::host::webview2
