#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "printing/code_page.hpp"

namespace kestro::vprinter {

// A table a printer can select with ESC t. It gives the bytes 0x80 to 0xFF;
// below them every table is ASCII.
struct PrinterTable {
  std::string_view name;  // as --code-page takes it
  std::uint8_t escpos;    // the n of ESC t n, by the common Epson numbering
  const UpperHalf* upper;
};

// The tables besides the five the shell converts to (char_table_data.cpp, generated).
extern const std::span<const PrinterTable> more_printer_tables;

// Every table this printer has, by ESC t number.
std::span<const PrinterTable> printer_tables();

// "cp437, cp850, ...", by ESC t number, for the usage text.
std::string printer_table_name_list();

const PrinterTable* printer_table_named(std::string_view name);

// The table that ESC t n selects; nullptr for a number this printer has no table for.
const PrinterTable* escpos_table(int n);

// The character table a printer reads text bytes through: one of its tables,
// or none for a printer in UTF-8 mode.
class CharTable {
 public:
  CharTable() = default;
  CharTable(std::nullopt_t) {}
  CharTable(const PrinterTable* table) : table_(table) {}
  // One of the five the shell converts to.
  CharTable(CodePage page);

  explicit operator bool() const { return table_ != nullptr; }
  const PrinterTable& operator*() const { return *table_; }

 private:
  const PrinterTable* table_ = nullptr;
};

// One text byte in `table` as UTF-8; a byte the table has no character for is
// U+FFFD. Only for tables, not for UTF-8 mode, where bytes are kept as they come.
void append_in_table(std::string& out, unsigned char byte, const PrinterTable& table);

}  // namespace kestro::vprinter
