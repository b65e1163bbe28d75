#pragma once

#include <string>
#include <string_view>

namespace kestro::host {

// The content security policy text: each directive as its name, a blank and
// its sources; directives joined by "; ". Origins are written as scheme://host.
std::string policy_text(std::string_view pos_origin, std::string_view cdn_origin);

}  // namespace kestro::host
