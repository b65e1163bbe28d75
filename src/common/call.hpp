// What a command call carries between the host and the command router, and
// the texts both sides build from it.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace kestro {

// Raw bytes given instead of JSON arguments.
struct RawPayload {
  std::string bytes;
};

// What the page passed: a JSON value (normally an object) or a raw byte payload.
using CallArgs = std::variant<nlohmann::json, RawPayload>;

// One-shot reply. `json` is compact JSON text: the success value when ok, the
// failure value (a JSON string) otherwise. May be called from a worker thread.
using Reply = std::function<void(bool ok, std::string json)>;

// Compact JSON text of `value`; text that is not UTF-8 is replaced, never thrown on.
std::string compact_json(const nlohmann::json& value);

// Turns a text into its JSON string form, for failure values.
std::string json_string(std::string_view text);

// The rejection for a name no handler recognises: "Command {} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace kestro
