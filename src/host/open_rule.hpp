#pragma once

#include <string>
#include <string_view>

namespace kestro::host {

// The shell component's default rule for addresses it may open.
inline constexpr std::string_view open_rule_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

bool open_rule_accepts(std::string_view url);

// The validation error for an address the rule refuses.
std::string open_rule_error(std::string_view url);

}  // namespace kestro::host
