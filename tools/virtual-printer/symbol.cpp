/*
 * Turns QR, PDF417 and linear barcode data into DotBlocks by filling a zint_symbol and passing it
 * to draw, which encodes it and turns the RGB bitmap into 1/0 dots. Each public function holds its
 * symbol in a unique_ptr with SymbolDeleter, so it is freed on every return, error or not. For
 * CODE128 and GS1-128, the data first goes through code128_text, which reads the "{" escapes.
 * barcode_text reuses that reading for the printed text and falls back to the raw data when it
 * fails.
 */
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
  // Codes below ZINT_ERROR are warnings, so the bitmap is still taken.
  if (rc >= ZINT_ERROR) return make_error(std::string(s->errtxt));
  DotBlock block{s->bitmap_width, s->bitmap_height, {}};
  block.dots.resize(static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height));
  // Each bitmap pixel takes three bytes; only the first is tested, and below 128 counts as a black
  // dot.
  for (std::size_t i = 0; i < block.dots.size(); ++i) block.dots[i] = s->bitmap[3 * i] < 128 ? 1 : 0;
  return block;
}

}  // namespace

Result<DotBlock> qr_symbol(std::string_view data, int module, char level) {
  std::unique_ptr<zint_symbol, SymbolDeleter> s(ZBarcode_Create());
  s->symbology = BARCODE_QRCODE;
  s->input_mode = DATA_MODE;
  // Any other letter, lowercase ones included, gives 4, the same as 'H'.
  s->option_1 = level == 'L' ? 1 : level == 'M' ? 2 : level == 'Q' ? 3 : 4;
  s->scale = static_cast<float>(module) / 2.0f;  // zint draws two pixels per module at scale 1
  return draw(s.get(), data);
}

std::string_view barcode_name(BarcodeKind kind) {
  switch (kind) {
    case BarcodeKind::upc_a:
      return "UPC-A";
    case BarcodeKind::upc_e:
      return "UPC-E";
    case BarcodeKind::ean13:
      return "EAN-13";
    case BarcodeKind::ean8:
      return "EAN-8";
    case BarcodeKind::code39:
      return "CODE39";
    case BarcodeKind::itf:
      return "ITF";
    case BarcodeKind::codabar:
      return "CODABAR";
    case BarcodeKind::code93:
      return "CODE93";
    case BarcodeKind::gs1_128:
      return "GS1-128";
    case BarcodeKind::code128:
      break;
  }
  // Reached by code128 and by any value the switch does not name.
  return "CODE128";
}

namespace {

// CODE128 data with its code sets read: "{A", "{B" switch to text, in "{C"
// each byte is a pair of digits, "{{" is a brace; function codes ("{1") are dropped.
Result<std::string> code128_text(std::string_view data) {
  std::string text;
  bool pairs = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '{' && i + 1 < data.size() && data[i + 1] != '{') {
      const char set = data[++i];
      // Other letters after a brace, such as the function code "{1", are dropped without changing
      // the mode.
      if (set == 'A' || set == 'B' || set == 'C') pairs = set == 'C';
      continue;
    }
    if (data[i] == '{') ++i;
    if (!pairs) {
      text += data[i];
      continue;
    }
    const auto v = static_cast<unsigned char>(data[i]);
    // For example, byte 7 gives "07" and byte 42 gives "42"; byte 100 fails the whole read.
    if (v > 99) return make_error("code set C takes 0 to 99 per byte");
    text += static_cast<char>('0' + v / 10);
    text += static_cast<char>('0' + v % 10);
  }
  return text;
}

}  // namespace

std::string barcode_text(BarcodeKind kind, std::string_view data) {
  if (kind == BarcodeKind::code128 || kind == BarcodeKind::gs1_128) {
    auto text = code128_text(data);
    // On a set C error, the raw data, escapes included, is shown instead.
    return text ? text.value() : std::string(data);
  }
  return std::string(data);
}

Result<DotBlock> barcode_symbol(BarcodeKind kind, std::string_view data, int module, int height) {
  std::unique_ptr<zint_symbol, SymbolDeleter> s(ZBarcode_Create());
  switch (kind) {
    case BarcodeKind::upc_a:
      s->symbology = BARCODE_UPCA;
      break;
    case BarcodeKind::upc_e:
      s->symbology = BARCODE_UPCE;
      break;
    case BarcodeKind::ean13:
    case BarcodeKind::ean8:
      s->symbology = BARCODE_EANX;
      break;
    case BarcodeKind::code39:
      s->symbology = BARCODE_CODE39;
      break;
    case BarcodeKind::itf:
      s->symbology = BARCODE_C25INTER;
      break;
    case BarcodeKind::codabar:
      s->symbology = BARCODE_CODABAR;
      break;
    case BarcodeKind::code93:
      s->symbology = BARCODE_CODE93;
      break;
    case BarcodeKind::code128:
      s->symbology = BARCODE_CODE128;
      break;
    case BarcodeKind::gs1_128:
      s->symbology = BARCODE_GS1_128;
      break;
  }
  std::string text;
  s->input_mode = DATA_MODE;
  if (kind == BarcodeKind::code128) {
    auto read = code128_text(data);
    if (!read) return make_error(read.error());
    text = std::move(read).value();
  } else if (kind == BarcodeKind::gs1_128) {
    // The identifiers in parentheses; spaces and function codes are not encoded.
    auto read = code128_text(data);
    if (!read) return make_error(read.error());
    for (char c : read.value())
      if (c != ' ') text += c;
    // GS1PARENS_MODE lets zint take the application identifiers in parentheses, as the data gives
    // them.
    s->input_mode = GS1_MODE | GS1PARENS_MODE;
  } else {
    text = data;
  }
  if (kind == BarcodeKind::code39 && text.size() >= 2 && text.front() == '*' && text.back() == '*')
    text = text.substr(1, text.size() - 2);  // the library adds the start and stop stars itself
  s->show_hrt = 0;
  // For example, module 3 gives scale 1.5, three pixels per module.
  s->scale = static_cast<float>(module) / 2.0f;
  // zint takes the height in modules: 162 dots at module 3 is 54.
  s->height = static_cast<float>(height) / static_cast<float>(module);
  return draw(s.get(), text);
}

Result<DotBlock> pdf417_symbol(std::string_view data, int columns, int rows, int module, int row_height,
                               int level) {
  std::unique_ptr<zint_symbol, SymbolDeleter> s(ZBarcode_Create());
  s->symbology = BARCODE_PDF417;
  // HEIGHTPERROW_MODE makes the height below apply to each row rather than to the whole symbol.
  s->input_mode = DATA_MODE | HEIGHTPERROW_MODE;
  s->option_1 = level;
  s->option_2 = columns;
  s->option_3 = rows;
  s->scale = static_cast<float>(module) / 2.0f;
  s->height = static_cast<float>(row_height);
  return draw(s.get(), data);
}

}  // namespace kestro::vprinter
