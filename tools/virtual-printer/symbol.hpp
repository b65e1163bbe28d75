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

enum class BarcodeKind { upc_a, ean13, ean8, code39, code128 };

// "EAN-13" and so on, for transcripts.
std::string_view barcode_name(BarcodeKind kind);

// A barcode `module` dots per narrow bar and `height` dots high, with its digits
// below when `text_below`. CODE128 data starts with its code set ("{A", "{B", "{C").
Result<DotBlock> barcode_symbol(BarcodeKind kind, std::string_view data, int module, int height,
                                bool text_below);

}  // namespace kestro::vprinter
