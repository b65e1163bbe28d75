#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// The single-byte character tables a text job can be converted to.
enum class CodePage { cp437, cp850, cp858, cp1252, iso_8859_15 };

// The names a page gives, matched exactly, in the order the refusal lists them.
inline constexpr std::array<std::string_view, 5> code_page_names{"cp437", "cp850", "cp858", "cp1252",
                                                                 "iso-8859-15"};

// "cp437, cp850, cp858, cp1252, iso-8859-15", for refusals.
std::string code_page_name_list();

std::optional<CodePage> code_page_named(std::string_view name);
std::string_view code_page_name(CodePage page);

// The ESC t n that selects the table on an ESC/POS printer.
std::uint8_t escpos_table_number(CodePage page);

// The code point each byte from 0x80 to 0xFF stands for; 0 where the table has none.
// Bytes below 0x80 are ASCII in every table.
using UpperHalf = std::array<char32_t, 128>;
const UpperHalf& upper_half(CodePage page);

// UTF-8 text in the table's bytes. A character the table lacks, and an ill-formed
// UTF-8 sequence, become '?'. Never fails; the same on every system.
std::string to_code_page(std::string_view utf8, CodePage page);

}  // namespace kestro
