// The page-side scripts of the WebView2 backend.
#pragma once

#include <string>

#include "host/backend.hpp"

namespace kestro::host::webview2 {

// What every frame gets at document start: the transport with the plug-ins'
// scripts inside it, where they reach its `send`, then the page world's script.
std::string document_script(const BridgeScripts& scripts);

}  // namespace kestro::host::webview2
