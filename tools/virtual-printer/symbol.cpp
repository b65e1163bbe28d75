#include "symbol.hpp"

#include <zint.h>

#include <memory>

namespace kestro::vprinter {
namespace {

struct SymbolDeleter {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};

// Encodes and draws through the field library, one bitmap pixel per dot.
Result<DotBlock> draw(zint_symbol* s, std::string_view data) {
  const int rc = ZBarcode_Encode_and_Buffer(s, reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<int>(data.size()), 0);
  if (rc >= ZINT_ERROR) return make_error(std::string(s->errtxt));
  DotBlock block{s->bitmap_width, s->bitmap_height, {}};
  block.dots.resize(static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height));
  for (std::size_t i = 0; i < block.dots.size(); ++i) block.dots[i] = s->bitmap[3 * i] < 128 ? 1 : 0;
  return block;
}

}  // namespace

Result<DotBlock> qr_symbol(std::string_view data, int module, char level) {
  std::unique_ptr<zint_symbol, SymbolDeleter> s(ZBarcode_Create());
  s->symbology = BARCODE_QRCODE;
  s->input_mode = DATA_MODE;
  s->option_1 = level == 'L' ? 1 : level == 'M' ? 2 : level == 'Q' ? 3 : 4;
  s->scale = static_cast<float>(module) / 2.0f;  // zint draws two pixels per module at scale 1
  return draw(s.get(), data);
}

std::string_view barcode_name(BarcodeKind kind) {
  switch (kind) {
    case BarcodeKind::upc_a:
      return "UPC-A";
    case BarcodeKind::ean13:
      return "EAN-13";
    case BarcodeKind::ean8:
      return "EAN-8";
    case BarcodeKind::code39:
      return "CODE39";
    case BarcodeKind::code128:
      break;
  }
  return "CODE128";
}

Result<DotBlock> barcode_symbol(BarcodeKind kind, std::string_view data, int module, int height,
                                bool text_below) {
  std::unique_ptr<zint_symbol, SymbolDeleter> s(ZBarcode_Create());
  s->symbology = kind == BarcodeKind::upc_a     ? BARCODE_UPCA
                 : kind == BarcodeKind::code39  ? BARCODE_CODE39
                 : kind == BarcodeKind::code128 ? BARCODE_CODE128
                                                : BARCODE_EANX;
  std::string text;
  if (kind == BarcodeKind::code128) {
    // "{A", "{B" switch to text; in "{C" each byte is a pair of digits.
    bool pairs = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '{' && i + 1 < data.size() && data[i + 1] != '{') {
        pairs = data[++i] == 'C';
        continue;
      }
      if (data[i] == '{') ++i;  // "{{" is a brace
      if (!pairs) {
        text += data[i];
        continue;
      }
      const auto v = static_cast<unsigned char>(data[i]);
      if (v > 99) return make_error("code set C takes 0 to 99 per byte");
      text += static_cast<char>('0' + v / 10);
      text += static_cast<char>('0' + v % 10);
    }
  } else {
    text = data;
  }
  if (kind == BarcodeKind::code39 && text.size() >= 2 && text.front() == '*' && text.back() == '*')
    text = text.substr(1, text.size() - 2);  // the library adds the start and stop stars itself
  s->input_mode = DATA_MODE;
  s->show_hrt = text_below ? 1 : 0;
  s->scale = static_cast<float>(module) / 2.0f;
  s->height = static_cast<float>(height) / static_cast<float>(module);
  return draw(s.get(), text);
}

}  // namespace kestro::vprinter
