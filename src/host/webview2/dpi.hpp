// Scale functions of Windows 10 1607 and 1703, found at run time: a till on
// Windows 10 1507 or 1511 still starts, system-DPI aware, instead of stopping
// at "entry point not found". scripts/windows-check.sh fails the build if the
// program imports any function of config/windows/late-functions.txt by name.
#pragma once

#include <windows.h>

namespace kestro::host::webview2 {

// Per-monitor aware (v2) where the system has it, else aware of the system's DPI.
void make_dpi_aware();

// The window's DPI; the system's where the system has no DPI per window.
UINT dpi_for_window(HWND window);

// The outer rectangle for the client rectangle `r` at `dpi`.
void adjust_window_rect_for_dpi(RECT& r, DWORD style, DWORD ex_style, UINT dpi);

}  // namespace kestro::host::webview2
