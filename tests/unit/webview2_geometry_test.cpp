// The Windows window's style and place, from its configuration, the monitor and
// the DPI: full screen (KESTRO_FULLSCREEN) checked here without a build of its
// own. Windows types only, so it runs in the Wine run of the unit tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/webview2/geometry.hpp"

namespace kestro::host::webview2 {
namespace {

// A frame of known size: a caption and a border, thinner without the sizing
// frame, scaled with the DPI; a popup has none.
void test_frame(RECT& r, DWORD style, DWORD, UINT dpi) {
  if (!(style & WS_CAPTION)) return;
  const int border = ::MulDiv(style & WS_THICKFRAME ? 8 : 3, static_cast<int>(dpi), 96);
  const int caption = ::MulDiv(23, static_cast<int>(dpi), 96);
  r.left -= border;
  r.right += border;
  r.top -= border + caption;
  r.bottom += border;
}

WindowConfig config(bool fullscreen, bool decorated = true, bool resizable = true, bool centred = true) {
  WindowConfig c;
  c.label = "main";
  c.inner_size = {1280, 800};
  c.fullscreen = fullscreen;
  c.decorated = decorated;
  c.resizable = resizable;
  c.centred = centred;
  return c;
}

std::string text(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

TEST(WindowPlacement, FromConfigurationMonitorAndDpi) {
  const Monitor primary{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
  const Monitor second{{1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}};  // to the right of the primary
  const Monitor scaled{{0, 0, 2560, 1600}, {0, 0, 2560, 1560}};
  const Monitor bar_left{{0, 0, 1920, 1080}, {60, 0, 1920, 1080}};  // the task bar on the left
  const DWORD fixed = WS_OVERLAPPEDWINDOW & ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  struct Case {
    const char* what;
    WindowConfig config;
    Monitor monitor;
    UINT dpi;
    DWORD style;
    RECT rect;
  };
  const std::vector<Case> cases = {
      // Full screen: the whole monitor, task bar included, as a bare popup.
      {"full screen", config(true), primary, 96, WS_POPUP, {0, 0, 1920, 1080}},
      {"full screen on the second monitor", config(true), second, 96, WS_POPUP, {1920, 0, 3840, 1080}},
      {"full screen at 144 DPI", config(true), scaled, 144, WS_POPUP, {0, 0, 2560, 1600}},
      {"full screen wins over a fixed, uncentred window",
       config(true, true, false, false),
       primary,
       96,
       WS_POPUP,
       {0, 0, 1920, 1080}},
      // Decorated and centred: 1280 x 800 inside the frame, centred in the work area.
      {"decorated, centred", config(false), primary, 96, WS_OVERLAPPEDWINDOW, {312, 100, 1608, 939}},
      {"decorated at 144 DPI: physical pixels, a scaled frame",
       config(false),
       scaled,
       144,
       WS_OVERLAPPEDWINDOW,
       {308, 150, 2252, 1409}},
      {"centred beside a task bar on the left",
       config(false),
       bar_left,
       96,
       WS_OVERLAPPEDWINDOW,
       {342, 120, 1638, 959}},
      {"not resizable: no sizing frame, no maximize box",
       config(false, true, false),
       primary,
       96,
       fixed,
       {317, 105, 1603, 934}},
      {"not centred: at the screen's origin",
       config(false, true, true, false),
       primary,
       96,
       WS_OVERLAPPEDWINDOW,
       {0, 0, 1296, 839}},
      {"undecorated: a popup of the inner size",
       config(false, false),
       primary,
       96,
       WS_POPUP,
       {320, 120, 1600, 920}},
  };
  for (const auto& c : cases) {
    const Placement p = window_placement(c.config, c.monitor, c.dpi, test_frame);
    EXPECT_EQ(p.style, c.style) << c.what;
    EXPECT_EQ(p.ex_style, DWORD{0}) << c.what;
    EXPECT_EQ(text(p.rect), text(c.rect)) << c.what;
    // The window is made with the style its place was measured for.
    EXPECT_EQ(window_style(c.config).style, p.style) << c.what;
  }
}

}  // namespace
}  // namespace kestro::host::webview2
