/*
 * Decodes one call's arguments key by key. value, optional_value and optional_port first refuse a
 * raw byte payload, then look the key up in the JSON object. The typed readers build on these and
 * turn a wrong type or range into an argument error through fail, which puts the key and the
 * command in front of the reason. unexpected names the offending value inside those reasons.
 */
#include "common/args.hpp"

#include <nlohmann/json.hpp>

namespace kestro {

using nlohmann::json;

// Only scalars show their value: 5 gives "integer `5`", while an array or object is named by kind
// alone, so a large argument never lands in the message.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      // compact_json puts the string in quotes and replaces bytes that are not UTF-8 instead of
      // throwing.
      return "string " + compact_json(v);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> Args::string(std::string_view key) const {
  auto v = value(key);
  if (!v) return make_error(v.error());
  if (!v.value()->is_string())
    return fail(key, "invalid type: " + unexpected(*v.value()) + ", expected a string");
  return v.value()->get<std::string>();
}

Result<std::uint16_t> Args::port(std::string_view key) const {
  auto v = value(key);
  if (!v) return make_error(v.error());
  return to_port(key, *v.value());
}

Result<std::optional<std::uint16_t>> Args::optional_port(std::string_view key) const {
  if (std::holds_alternative<RawPayload>(args_)) return raw_payload(key);
  const json& a = std::get<json>(args_);
  // Arguments that are not an object mean no port here, where value would fail with "missing
  // required key".
  if (!a.is_object()) return std::optional<std::uint16_t>{};
  const auto it = a.find(key);
  // An explicit null counts as absent; any other present value must still pass to_port.
  if (it == a.end() || it->is_null()) return std::optional<std::uint16_t>{};
  auto p = to_port(key, *it);
  if (!p) return make_error(p.error());
  return std::optional<std::uint16_t>{p.value()};
}

Result<const json*> Args::optional_value(std::string_view key) const {
  if (std::holds_alternative<RawPayload>(args_)) return raw_payload(key);
  const json& a = std::get<json>(args_);
  // Unlike optional_port, a JSON null under the key comes back as a pointer to that null, not as
  // nullptr.
  if (!a.is_object()) return nullptr;
  const auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

Result<const json*> Args::value(std::string_view key) const {
  if (std::holds_alternative<RawPayload>(args_)) return raw_payload(key);
  const json& a = std::get<json>(args_);
  if (a.is_object()) {
    const auto it = a.find(key);
    if (it != a.end()) return &*it;
  }
  // A missing key and arguments that are not an object get the same message.
  return fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

Error argument_error(std::string_view command, std::string_view key, const std::string& reason) {
  return make_error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                    "`: " + reason);
}

Error Args::fail(std::string_view key, const std::string& reason) const {
  return argument_error(command_, key, reason);
}

Error Args::raw_payload(std::string_view key) const {
  return fail(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                       " but the IPC call used a bytes payload");
}

Result<std::uint16_t> Args::to_port(std::string_view key, const json& v) const {
  // Integers only; a fraction or an exponent makes a float, which is refused.
  if (v.is_number_integer()) {
    // Unsigned values are checked as uint64 so a large one is never read as a negative int64: 8080
    // passes, while 70000 and -1 fail.
    const bool in_range = v.is_number_unsigned()
                              ? v.get<std::uint64_t>() <= 65535
                              : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535;
    // The range check has ruled out negatives, so reading as uint64 gives the exact value.
    if (in_range) return static_cast<std::uint16_t>(v.get<std::uint64_t>());
    return fail(key, "invalid value: integer `" + v.dump() + "`, expected u16");
  }
  // A numeric string such as "9100" is refused too; text is never converted.
  return fail(key, "invalid type: " + unexpected(v) + ", expected u16");
}

}  // namespace kestro
