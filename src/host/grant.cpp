/*
 * Answers the grant questions from compiled-in config: a dot marks a host function name, only an
 * exact match in the granted list is granted, and every window label is covered.
 */
#include "host/grant.hpp"

#include <algorithm>

#include "config/grant.hpp"

namespace kestro::host {

bool is_host_function_name(std::string_view name) { return name.find('.') != std::string_view::npos; }

bool is_granted(std::string_view name) {
  const auto& list = config::granted_functions;
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool grant_covers_window(std::string_view /*label*/) {
  static_assert(config::grant.windows == "*", "only the pattern that matches every label is supported");
  return true;
}

}  // namespace kestro::host
