#include "common/utf8.hpp"

namespace kestro {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    // Bytes still to come and the allowed range of the first of them.
    int need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lower = 0xA0;
      if (b0 == 0xED) upper = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lower = 0x90;
      if (b0 == 0xF4) upper = 0x8F;  // nothing past U+10FFFF
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = true;
    for (int k = 0; k < need; ++k, ++j) {
      const auto b = j < s.size() ? static_cast<unsigned char>(s[j]) : 0;
      if (j >= s.size() || b < lower || b > upper) {
        valid = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
    }
    // An invalid sequence is replaced as one piece up to the byte that broke it.
    if (valid)
      out.append(s.substr(i, j - i));
    else
      out += replacement;
    i = j;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) { return decode_utf8_lossy(s) == s; }

}  // namespace kestro
