// The engine settings of one row of bench_window, for the benchmark's own copy
// of the shell: read from KESTRO_BENCH_ENGINE, a comma-separated list of
// `gpu=on|off`, `cache=browser|document|viewer`, `memory=MIB` and `lean`, over
// the engine's own defaults. The shell itself reads nothing at run time.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "host/gtk/engine_settings.hpp"

namespace kestro::host::detail {

EngineSettings engine_settings() {
  EngineSettings s;
  const char* row = std::getenv("KESTRO_BENCH_ENGINE");
  std::istringstream in(row ? row : "");
  for (std::string item; std::getline(in, item, ',');) {
    if (item == "gpu=on") {
      s.hardware_acceleration = true;
    } else if (item == "gpu=off") {
      s.hardware_acceleration = false;
    } else if (item == "cache=browser") {
      s.cache_model = WEBKIT_CACHE_MODEL_WEB_BROWSER;
    } else if (item == "cache=document") {
      s.cache_model = WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
    } else if (item == "cache=viewer") {
      s.cache_model = WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER;
    } else if (item.starts_with("memory=")) {
      s.memory_limit_mib = static_cast<unsigned>(std::strtoul(item.c_str() + 7, nullptr, 10));
    } else if (item == "lean") {
      s.lean_features = true;
    } else if (!item.empty()) {
      std::fprintf(stderr, "KESTRO_BENCH_ENGINE: unknown setting %s\n", item.c_str());
      std::exit(2);
    }
  }
  return s;
}

}  // namespace kestro::host::detail
