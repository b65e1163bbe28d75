/*
 * Turns values and texts into the JSON text that replies carry, and forms the unknown-command
 * rejection.
 */
#include "common/call.hpp"

#include <nlohmann/json.hpp>

namespace kestro {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_string(std::string_view text) { return compact_json(nlohmann::json(std::string(text))); }

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace kestro
