/*
 * Asks iconv which character one byte stands for, converting it to UTF-32LE and accepting only
 * exactly one code point. utf8_of encodes such a code point as UTF-8 so the result can be compared
 * with transcripts.
 */
#include "support/system_converter.hpp"

#ifndef _WIN32

#include <iconv.h>

#include <stdexcept>

namespace kestro::test {

char32_t system_code_point(const char* iconv_name, unsigned char byte) {
  iconv_t to_utf32 = iconv_open("UTF-32LE", iconv_name);
  if (to_utf32 == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error(std::string("no iconv table ") + iconv_name);
  char in[1] = {static_cast<char>(byte)};
  char out[16] = {};
  char* inp = in;
  char* outp = out;
  std::size_t in_left = 1, out_left = sizeof out;
  bool ok = iconv(to_utf32, &inp, &in_left, &outp, &out_left) != static_cast<std::size_t>(-1);
  // Tables that compose (CP1255, CP1258) hold a letter back until they know what follows.
  ok = ok && iconv(to_utf32, nullptr, nullptr, &outp, &out_left) != static_cast<std::size_t>(-1);
  iconv_close(to_utf32);
  // out_left must be 12, meaning exactly one 4-byte character was written. No output, two
  // characters or a conversion error all give 0.
  if (!ok || out_left != sizeof out - 4) return 0;
  // Assembled from the little-endian bytes; the fourth byte is not read.
  return static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8 |
         static_cast<unsigned char>(out[2]) << 16;
}

// For example U+20AC gives 0xE2, 0x82 (bits 6-11) and 0xAC (the low six bits).
std::string utf8_of(char32_t c) {
  std::string utf8;
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  if (c < 0x800) {
    utf8 += static_cast<char>(0xC0 | (c >> 6));
  } else {
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  utf8 += static_cast<char>(0x80 | (c & 0x3F));
  return utf8;
}

}  // namespace kestro::test

#endif
