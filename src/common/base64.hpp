#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// Standard base64 (RFC 4648 section 4, the alphabet with '+' and '/').
std::string encode_base64(std::string_view bytes);

// Strict decoding: whole groups of four characters, '=' padding required and
// only at the end, no white space, nothing after the padding, and zero bits
// where the last character has more than the bytes need. So each byte string
// has exactly one accepted text. Gives the bytes, or none for anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace kestro
