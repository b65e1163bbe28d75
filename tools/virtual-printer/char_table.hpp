#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "printing/code_page.hpp"

namespace kestro::vprinter {

// The character table a printer reads text bytes through: a code page, or
// none for a printer in UTF-8 mode.
using CharTable = std::optional<CodePage>;

// The table that ESC t n selects, by the common Epson numbering; nullopt for a
// number this printer has no table for.
std::optional<CodePage> escpos_table(int n);

// One text byte in `table` as UTF-8; a byte the table has no character for is
// U+FFFD. Only for tables, not for UTF-8 mode, where bytes are kept as they come.
void append_in_table(std::string& out, unsigned char byte, CodePage table);

}  // namespace kestro::vprinter
