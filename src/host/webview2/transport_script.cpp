#include "host/webview2/transport_script.hpp"

#include "host/backend.hpp"
#include "host/webview2_scripts.hpp"

namespace kestro::host::webview2 {

std::string transport_script(const std::vector<Plugin>& plugins) {
  return detail::with_plugin_scripts(bridge::transport_js, plugins);
}

}  // namespace kestro::host::webview2
