#pragma once

#include <string_view>

namespace kestro::host {

// Names addressed to a host area or to the shell component: `area.function`.
// Every other name is one of the program's commands (or an unknown one).
bool is_host_function_name(std::string_view name);

// True when the grant lists `name`, byte for byte.
bool is_granted(std::string_view name);

// The grant applies to every window label.
bool grant_covers_window(std::string_view label);

}  // namespace kestro::host
