#include "host/gtk/engine_settings.hpp"

namespace kestro::host::detail {
namespace {

// The engine's own thresholds (0.33 and 0.5 of the limit) and no kill
// threshold: a page is never ended for its memory in the middle of a sale.
WebKitMemoryPressureSettings* memory_pressure(unsigned limit_mib) {
  WebKitMemoryPressureSettings* m = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(m, limit_mib);
  return m;
}

}  // namespace

WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data, const EngineSettings& s) {
  WebKitWebContext* web = nullptr;
  if (s.memory_limit_mib > 0) {
    WebKitMemoryPressureSettings* m = memory_pressure(s.memory_limit_mib);
    // Read when the network process starts, which is after this.
    webkit_website_data_manager_set_memory_pressure_settings(m);
    web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                          "memory-pressure-settings", m, nullptr));
    webkit_memory_pressure_settings_free(m);
  } else {
    web = webkit_web_context_new_with_website_data_manager(data);
  }
  webkit_web_context_set_cache_model(web, s.cache_model);
  return web;
}

void apply_view_settings(WebKitWebView* view, const EngineSettings& s) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!s.hardware_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  }
  if (s.lean_features) {
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
  }
}

}  // namespace kestro::host::detail
