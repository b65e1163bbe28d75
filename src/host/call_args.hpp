#pragma once

#include <string>
#include <string_view>

#include "common/call.hpp"
#include "common/result.hpp"

namespace kestro::host {

// The nesting limit of the JSON reader, as for the printer file.
inline constexpr int max_json_depth = 128;

// A call's arguments as the bridge carries them: JSON text, or base64 of raw bytes.
Result<CallArgs> parse_call_args(std::string_view json_text);
// The same for a caller that can write a key twice (the CLI; a page's
// arguments are an object, whose keys are unique): a key given twice at the
// top level is refused as the printer file refuses a repeated member,
// "invalid args `K` for command `C`: duplicate field `K`".
Result<CallArgs> parse_call_args(std::string_view json_text, std::string_view command);
Result<CallArgs> decode_raw_args(std::string_view base64);

}  // namespace kestro::host
