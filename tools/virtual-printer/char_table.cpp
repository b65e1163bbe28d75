#include "char_table.hpp"

namespace kestro::vprinter {

std::optional<CodePage> escpos_table(int n) {
  for (CodePage page :
       {CodePage::cp437, CodePage::cp850, CodePage::cp858, CodePage::cp1252, CodePage::iso_8859_15})
    if (escpos_table_number(page) == n) return page;
  return std::nullopt;
}

void append_in_table(std::string& out, unsigned char byte, CodePage table) {
  if (byte < 0x80) {
    out += static_cast<char>(byte);
    return;
  }
  char32_t c = upper_half(table)[byte - 0x80];
  if (c == 0) c = 0xFFFD;
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace kestro::vprinter
