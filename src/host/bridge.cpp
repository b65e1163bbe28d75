#include "host/backend.hpp"
#include "host/bridge_scripts.hpp"

namespace kestro::host::detail {

std::string page_world_script() { return std::string(bridge::page_world_js); }

std::string private_world_script(const std::vector<Plugin>& plugins) {
  return with_plugin_scripts(bridge::private_world_js, plugins);
}

std::string with_plugin_scripts(std::string_view bridge_script, const std::vector<Plugin>& plugins) {
  std::string script(bridge_script);
  std::string added;
  for (const auto& p : plugins) added += p.private_world_script + "\n";
  const std::string marker = "// @plugins@";
  if (const auto at = script.find(marker); at != std::string::npos) script.replace(at, marker.size(), added);
  return script;
}

}  // namespace kestro::host::detail
