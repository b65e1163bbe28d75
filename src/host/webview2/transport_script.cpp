#include "host/webview2/transport_script.hpp"

#include "host/webview2/transport_js.hpp"

namespace kestro::host::webview2 {

std::string document_script(const BridgeScripts& scripts) {
  std::string transport(transport_js);
  const std::string marker = "// @plugins@";
  if (const auto at = transport.find(marker); at != std::string::npos)
    transport.replace(at, marker.size(), scripts.plugins);
  // The transport first, so its listeners come before anything of the page.
  return transport + "\n" + scripts.page_world;
}

}  // namespace kestro::host::webview2
