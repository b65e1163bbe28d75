// The engine settings of this build, fixed when it is configured.
#include "host/gtk/engine_settings.hpp"

namespace kestro::host::detail {

EngineSettings engine_settings() {
  EngineSettings s;
  // The page is drawn by the CPU unless the build asks for the GPU: bench_window
  // measures about 80 MiB less and a faster start that way (README, performance).
  s.hardware_acceleration = KESTRO_WEBVIEW_GPU != 0;
  return s;
}

}  // namespace kestro::host::detail
