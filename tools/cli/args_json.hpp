// Where kestro-pos-cli takes its ARGS_JSON from, and what it says when the
// text is not JSON.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestro::cli {

// The text of ARGS_JSON as given: "-" reads standard input (`in`) to its end,
// "@PATH" reads the file PATH, anything else is the JSON itself. A ticket of
// some megabytes goes through the first two; the system caps one argument.
Result<std::string> read_args_json(std::string_view given, std::istream& in);

// Where `text` stops being JSON and what the reader expected there, for
// example "at byte 13 (line 1, column 13): syntax error while parsing object -
// unexpected end of input; expected '}'". Empty when `text` is valid JSON.
std::string json_syntax_error(std::string_view text);

}  // namespace kestro::cli
