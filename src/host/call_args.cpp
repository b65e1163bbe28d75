#include "host/call_args.hpp"

#include <nlohmann/json.hpp>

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

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<CallArgs> parse_call_args(std::string_view json_text) {
  if (nesting_depth(json_text) > max_json_depth)
    return make_error("invalid args: recursion limit exceeded (more than 128 levels)");
  auto value = nlohmann::json::parse(json_text, nullptr, false);
  if (value.is_discarded()) return make_error("invalid args: the arguments are not valid JSON");
  return CallArgs(std::move(value));
}

Result<CallArgs> decode_raw_args(std::string_view base64) {
  RawPayload raw;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : base64) {
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) return make_error("invalid args: the byte payload is not valid base64");
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw.bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return CallArgs(std::move(raw));
}

}  // namespace kestro::host
