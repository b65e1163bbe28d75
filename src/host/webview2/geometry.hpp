// Where a window goes and how it looks, decided from its configuration, the
// monitor it opens on and that monitor's DPI alone: no window, no system call
// but the frame measure given to it, so a table of cases can check every choice.
#pragma once

#include <windows.h>

#include "host/context.hpp"

namespace kestro::host::webview2 {

struct WindowStyle {
  DWORD style = 0;
  DWORD ex_style = 0;
};

struct Monitor {
  RECT area{};  // the whole monitor, in screen coordinates
  RECT work{};  // without the task bar and other docked bars
};

struct Placement {
  DWORD style = 0;
  DWORD ex_style = 0;
  RECT rect{};  // the outer window, in screen coordinates
};

// Grows the client rectangle `r` to the outer one of a window of `style` and
// `ex_style` at `dpi` (adjust_window_rect_for_dpi; a test gives its own).
using FrameMeasure = void (*)(RECT& r, DWORD style, DWORD ex_style, UINT dpi);

// Full screen or undecorated: a bare popup. Else the overlapped window, without
// its sizing frame and maximize box when the window may not be resized.
WindowStyle window_style(const WindowConfig& config);

// Full screen: the whole monitor, task bar included. Else the inner size in
// physical pixels at `dpi` with the frame around it, centred in the work area
// when the configuration asks, else at the screen's origin.
Placement window_placement(const WindowConfig& config, const Monitor& monitor, UINT dpi, FrameMeasure frame);

}  // namespace kestro::host::webview2
