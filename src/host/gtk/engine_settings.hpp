// How the web engine is set up for the one POS page: a long-running page on a
// small till, where memory is worth more than what a browser's engine keeps
// ready for many tabs.
#pragma once

#include <webkit2/webkit2.h>

namespace kestro::host::detail {

// Each member starts at the engine's own default; engine_settings() holds the
// build's choice and bench_window measures the others.
struct EngineSettings {
  // The page, and its canvases, drawn on the GPU: smoother on a real GPU, but
  // the web process then holds a GL context and its buffers.
  bool hardware_acceleration = true;
  WebKitCacheModel cache_model = WEBKIT_CACHE_MODEL_WEB_BROWSER;
  // The web and network processes release caches above a third and a half of
  // this limit; 0 leaves the engine's own limit (a share of the machine's memory).
  unsigned memory_limit_mib = 0;
  // WebGL and the back/forward page cache off: a POS page needs neither.
  bool lean_features = false;
};

// This build's settings.
EngineSettings engine_settings();

// A web context over `data` with `s`; some of it can only be given here, before
// any web process starts. The caller owns the context.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data, const EngineSettings& s);

// What `s` asks of one web view's own settings.
void apply_view_settings(WebKitWebView* view, const EngineSettings& s);

}  // namespace kestro::host::detail
