#include "host/webview2/transport_script.hpp"

#include "host/webview2_scripts.hpp"

namespace kestro::host::webview2 {

std::string transport_script(const std::vector<Plugin>& plugins) {
  std::string script(bridge::transport_js);
  std::string added;
  for (const auto& p : plugins) added += p.private_world_script + "\n";
  const std::string marker = "// @plugins@";
  if (const auto at = script.find(marker); at != std::string::npos) script.replace(at, marker.size(), added);
  return script;
}

}  // namespace kestro::host::webview2
