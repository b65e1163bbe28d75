// The one permission grant: which host functions the application's own content
// may call. The seven commands need no entry. Names are `area.function`.
#pragma once

#include <array>
#include <string_view>

namespace kestro::config {

// A permission grant: its identifier, the text that describes it, and the windows it applies to;
// what it allows is listed in `granted_functions` below.
struct Grant {
  std::string_view identifier;
  std::string_view description;
  // A pattern, not one label: `grant` gives `*`, which as a pattern matches every label, including
  // `main`, the one window app_config.hpp declares.
  std::string_view windows;  // window-label pattern
};

// The only Grant. The declared size of `granted_functions` must match its entries: its section
// counts 8, 4, 5, 22, 8, 1, 12, 4, 28 and 1 add up to 93. A name added without raising the size
// fails to compile, and a name removed without lowering it leaves an empty string_view at the end
// of the array.
inline constexpr Grant grant{"main-window", "What the POS pages may ask of the shell", "*"};

// The host's default set of each area, and the shell component's open function.
inline constexpr std::array<std::string_view, 93> granted_functions{
    // application information (8)
    "app.name",
    "app.version",
    "app.identifier",
    "app.host_version",
    "app.bundle_type",
    "app.supports_multiple_windows",
    "app.register_listener",
    "app.remove_listener",
    // events (4)
    "event.emit",
    "event.emit_to",
    "event.listen",
    "event.unlisten",
    // images (5)
    "image.from_bytes",
    "image.from_path",
    "image.new",
    "image.rgba",
    "image.size",
    // menus (22)
    "menu.new",
    "menu.create_default",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.items",
    "menu.get",
    "menu.text",
    "menu.set_text",
    "menu.is_enabled",
    "menu.set_enabled",
    "menu.is_checked",
    "menu.set_checked",
    "menu.set_accelerator",
    "menu.set_icon",
    "menu.popup",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.set_as_windows_menu",
    "menu.set_as_help_menu",
    // paths (8)
    "path.resolve_directory",
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.dirname",
    "path.extname",
    "path.basename",
    "path.is_absolute",
    // resources (1)
    "resources.close",
    // system tray (12)
    "tray.new",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_icon_as_template",
    "tray.set_icon_with_as_template",
    "tray.set_menu",
    "tray.set_tooltip",
    "tray.set_title",
    "tray.set_visible",
    "tray.set_temp_dir_path",
    "tray.set_show_menu_on_left_click",
    // web views (4)
    "webview.list",
    "webview.position",
    "webview.size",
    "webview.internal_toggle_devtools",
    // windows: read-only queries (28)
    "window.list",
    "window.scale_factor",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.is_fullscreen",
    "window.is_minimized",
    "window.is_maximized",
    "window.is_focused",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.is_visible",
    "window.is_enabled",
    "window.is_always_on_top",
    "window.title",
    "window.theme",
    "window.current_monitor",
    "window.primary_monitor",
    "window.available_monitors",
    "window.monitor_from_point",
    "window.cursor_position",
    "window.activity_name",
    "window.scene_identifier",
    "window.internal_toggle_maximize",
    // shell component (1)
    "shell.open",
};

}  // namespace kestro::config
