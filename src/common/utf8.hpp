#pragma once

#include <string>
#include <string_view>

namespace kestro {

// UTF-8 decoding that replaces each maximal ill-formed sequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Strips Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kestro
