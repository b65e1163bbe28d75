// The engine settings of this build, fixed when it is configured.
#include "host/gtk/engine_settings.hpp"

namespace kestro::host::detail {

EngineSettings engine_settings() {
  EngineSettings s;
  return s;
}

}  // namespace kestro::host::detail
