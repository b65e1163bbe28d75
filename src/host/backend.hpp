// Between the host and its toolkit backend: implemented once per backend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"

namespace kestro::host::detail {

// The bridge scripts that every backend injects (see bridge/).
std::string page_world_script();
std::string private_world_script(const std::vector<Plugin>& plugins);

// A bridge script with every plug-in's script put at its "// @plugins@" line,
// where the plug-ins can reach the bridge's `send`.
std::string with_plugin_scripts(std::string_view bridge_script, const std::vector<Plugin>& plugins);

// Creates the windows of `context`, loads the front end and runs the event loop.
Status run_backend(const Context& context, const std::vector<Plugin>& plugins, const CommandHandler& handler);

}  // namespace kestro::host::detail
