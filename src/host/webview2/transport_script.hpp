// The page bridge script of the WebView2 backend, with the plug-ins' scripts.
#pragma once

#include <string>
#include <vector>

#include "host/host.hpp"

namespace kestro::host::webview2 {

// transport.js, with every plug-in's script where it can reach `send`.
std::string transport_script(const std::vector<Plugin>& plugins);

}  // namespace kestro::host::webview2
