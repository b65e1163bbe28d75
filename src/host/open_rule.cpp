#include "host/open_rule.hpp"

#include <regex>

namespace kestro::host {

bool open_rule_accepts(std::string_view url) {
  // ECMAScript `.` stops at line breaks, as the rule intends for one address.
  static const std::regex rule(std::string(open_rule_pattern), std::regex::ECMAScript);
  return std::regex_search(url.begin(), url.end(), rule, std::regex_constants::match_continuous);
}

std::string open_rule_error(std::string_view url) {
  return "address `" + std::string(url) + "` does not match the open rule " + std::string(open_rule_pattern);
}

}  // namespace kestro::host
