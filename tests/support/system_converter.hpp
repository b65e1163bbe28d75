#pragma once
// The system's converter (iconv), which the fixed character tables are held against.
// Not on Windows, which has no iconv; the tables are the same there.
#ifndef _WIN32

#include <string>

namespace kestro::test {

// The character the system reads `byte` as in the single-byte table `iconv_name`
// (iconv's name, such as "CP858"); 0 where the table has none.
char32_t system_code_point(const char* iconv_name, unsigned char byte);

// `c` as UTF-8 (one to three bytes: the tables hold only characters below U+10000).
std::string utf8_of(char32_t c);

}  // namespace kestro::test

#endif
