#include "host/call_args.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "common/args.hpp"
#include "common/base64.hpp"

namespace kestro::host {
namespace {

// Depth of the deepest array or object, counted outside strings.
int nesting_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<CallArgs> parse_call_args(std::string_view json_text) {
  if (nesting_depth(json_text) > max_json_depth)
    return make_error("invalid args: recursion limit exceeded (more than 128 levels)");
  auto value = nlohmann::json::parse(json_text, nullptr, false);
  if (value.is_discarded()) return make_error("invalid args: the arguments are not valid JSON");
  return CallArgs(std::move(value));
}

Result<CallArgs> parse_call_args(std::string_view json_text, std::string_view command) {
  if (nesting_depth(json_text) > max_json_depth) return parse_call_args(json_text);
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  const nlohmann::json::parser_callback_t note_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                          nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated) {
      std::string key = parsed.get<std::string>();
      if (!seen.insert(key).second) repeated = std::move(key);
    }
    return true;
  };
  auto value = nlohmann::json::parse(json_text, note_keys, false);
  if (value.is_discarded()) return parse_call_args(json_text);
  if (repeated) {
    return argument_error(command, *repeated, "duplicate field `" + *repeated + "`");
  }
  return CallArgs(std::move(value));
}

Result<CallArgs> decode_raw_args(std::string_view base64) {
  std::optional<std::string> bytes = decode_base64(base64);
  if (!bytes) return make_error("invalid args: the byte payload is not valid base64");
  return CallArgs(RawPayload{std::move(*bytes)});
}

}  // namespace kestro::host
