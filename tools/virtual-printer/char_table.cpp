/*
 * Builds the list of ESC t character tables the virtual printer has and turns text bytes into
 * UTF-8 through one of them. printer_tables fills a function-local static once: one table for each
 * shell code page, plus more_printer_tables, sorted by ESC t number. The lookups scan it in order
 * and return pointers into that static vector, so the pointers stay valid for the whole program.
 * append_in_table passes ASCII through and encodes upper-half bytes.
 */
#include "char_table.hpp"

#include <algorithm>
#include <vector>

namespace kestro::vprinter {

std::span<const PrinterTable> printer_tables() {
  static const std::vector<PrinterTable> all = [] {
    std::vector<PrinterTable> tables;
    for (std::string_view name : code_page_names) {
      // Dereferences the result directly, so every name in code_page_names must resolve to a code
      // page.
      const CodePage page = *code_page_named(name);
      tables.push_back({name, escpos_table_number(page), &upper_half(page)});
    }
    tables.insert(tables.end(), more_printer_tables.begin(), more_printer_tables.end());
    // With two tables on the same number, the order is whatever std::sort leaves, and escpos_table
    // returns the first.
    std::sort(tables.begin(), tables.end(),
              [](const PrinterTable& a, const PrinterTable& b) { return a.escpos < b.escpos; });
    return tables;
  }();
  return all;
}

std::string printer_table_name_list() {
  std::string list;
  for (const PrinterTable& t : printer_tables()) {
    if (!list.empty()) list += ", ";
    list += t.name;
  }
  return list;
}

const PrinterTable* printer_table_named(std::string_view name) {
  for (const PrinterTable& t : printer_tables())
    if (t.name == name) return &t;
  return nullptr;
}

const PrinterTable* escpos_table(int n) {
  for (const PrinterTable& t : printer_tables())
    if (t.escpos == n) return &t;
  return nullptr;
}

// If the page's name is not in the list, table_ is null and the CharTable acts as UTF-8 mode.
CharTable::CharTable(CodePage page) : table_(printer_table_named(code_page_name(page))) {}

void append_in_table(std::string& out, unsigned char byte, const PrinterTable& table) {
  if (byte < 0x80) {
    out += static_cast<char>(byte);
    return;
  }
  char32_t c = (*table.upper)[byte - 0x80];
  // A zero entry means the table has no character for that byte.
  if (c == 0) c = 0xFFFD;
  // Code points under 0x800 take two bytes and the rest three. For example, U+00E9 becomes C3 A9
  // and U+FFFD becomes EF BF BD.
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace kestro::vprinter
