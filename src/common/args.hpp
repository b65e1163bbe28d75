#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/call.hpp"
#include "common/result.hpp"

namespace kestro {

// How an argument error names a value it did not expect: "integer `5`", "map"…
std::string unexpected(const nlohmann::json& v);

// The argument error "invalid args `{key}` for command `{command}`: {reason}".
Error argument_error(std::string_view command, std::string_view key, const std::string& reason);

// Reads the arguments of one call key by key. Every failure is the argument
// error "invalid args `{key}` for command `{command}`: {reason}"; the first one
// stops the call. Commands and host functions decode through it alike.
class Args {
 public:
  // Both are kept by reference: they must outlive the decoder.
  Args(std::string_view command, const CallArgs& args) : command_(command), args_(args) {}

  Result<std::string> string(std::string_view key) const;
  Result<std::uint16_t> port(std::string_view key) const;  // a JSON integer 0 to 65535
  // A missing key or null means no port.
  Result<std::optional<std::uint16_t>> optional_port(std::string_view key) const;

  // The value under `key`, for a type its caller reads itself.
  Result<const nlohmann::json*> value(std::string_view key) const;
  // The same, or null when the key is absent.
  Result<const nlohmann::json*> optional_value(std::string_view key) const;

  // The argument error for `key` with `reason`.
  Error fail(std::string_view key, const std::string& reason) const;

 private:
  Error raw_payload(std::string_view key) const;
  Result<std::uint16_t> to_port(std::string_view key, const nlohmann::json& v) const;

  std::string_view command_;
  const CallArgs& args_;
};

}  // namespace kestro
