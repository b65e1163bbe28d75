#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestro::vprinter {

// A block of printed dots, row by row; 1 is black.
struct DotBlock {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> dots;
  bool operator==(const DotBlock&) const = default;
};

// A QR code (model 2) of `module` dots per module at error level 'L', 'M', 'Q' or 'H'.
Result<DotBlock> qr_symbol(std::string_view data, int module, char level);

enum class BarcodeKind { upc_a, upc_e, ean13, ean8, code39, itf, codabar, code93, code128, gs1_128 };

// "EAN-13" and so on, for transcripts.
std::string_view barcode_name(BarcodeKind kind);

// A barcode `module` dots per narrow bar and `height` dots high, bars only: the
// printer sets its human-readable text itself. CODE128 data starts with its code
// set ("{A", "{B", "{C"); GS1-128 data gives its application identifiers in
// parentheses, which are text only.
Result<DotBlock> barcode_symbol(BarcodeKind kind, std::string_view data, int module, int height);

// The text a printer sets with a barcode: its data without the code-set and
// function codes ("{B", "{1") that are not printed.
std::string barcode_text(BarcodeKind kind, std::string_view data);

// A PDF417 symbol: `columns` and `rows` 0 for automatic, `module` dots per
// module, `row_height` modules per row, error `level` 0 to 8 (-1 automatic).
Result<DotBlock> pdf417_symbol(std::string_view data, int columns, int rows, int module, int row_height,
                               int level);

}  // namespace kestro::vprinter
