#include "common/utf8.hpp"

#include <cstdint>

namespace kestro {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of the walk: the sequence that starts at s[i].
struct Sequence {
  std::size_t length;  // bytes taken: the whole sequence, or up to the byte that broke it
  bool valid;
  std::uint32_t code_point;  // when valid
};

Sequence next_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true, b0};
  // Bytes still to come and the allowed range of the first of them.
  int need = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  std::uint32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0Fu;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07u;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false, 0};
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    const auto b = j < s.size() ? static_cast<unsigned char>(s[j]) : 0;
    // An invalid sequence ends as one piece just before the byte that broke it.
    if (j >= s.size() || b < lower || b > upper) return {j - i, false, 0};
    c = (c << 6) | (b & 0x3Fu);
    lower = 0x80;
    upper = 0xBF;
  }
  return {j - i, true, c};
}

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Sequence q = next_sequence(s, i);
    if (q.valid)
      out.append(s.substr(i, q.length));
    else
      out += replacement;
    i += q.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Sequence q = next_sequence(s, i);
    if (!q.valid) return false;
    i += q.length;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Sequence q = next_sequence(s, i);
    if (!q.valid || !is_unicode_space(q.code_point)) {
      if (begin == s.size()) begin = i;
      end = i + q.length;
    }
    i += q.length;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace kestro
