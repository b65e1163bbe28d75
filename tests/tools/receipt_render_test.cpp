// The virtual printer's pictures: where the commands put dots on the paper.
// Each job is decoded and drawn as the server does, and read back from its PNG.
#include "receipt_render.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "escpos_decoder.hpp"
#include "picture.hpp"
#include "support/temp_dir.hpp"

namespace kestro::vprinter {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::Picture;

class Render : public ::testing::Test {
 protected:
  Picture draw(const std::string& bytes, const char* name = "job.png") {
    const fs::path png = dir_.path() / name;
    auto drawn = render_png(decode_escpos(bytes), Paper::mm80, png);
    EXPECT_TRUE(drawn.ok()) << drawn.error();
    return test::load_picture(png);
  }
  fs::path path(const char* name) const { return dir_.path() / name; }

  // The first dark dot at or right of `x0` in rows [y0, y1); -1 if none.
  static int first_dark_from(const Picture& pic, int x0, int y0, int y1) {
    for (int x = x0; x < pic.width; ++x)
      for (int y = y0; y < y1; ++y)
        if (pic.dark(x, y)) return x;
    return -1;
  }

  test::TempDir dir_;
};

// A receipt laid out by dots: GS L and GS W set a 48-dot margin and a 480-dot
// area, ESC D a stop at 20 characters, ESC $ a column at 300 dots; the
// right-aligned total ends at the area's right edge.
TEST_F(Render, ColumnsAtTheDotsTheCommandsSet) {
  const Picture pic = draw(
      "\x1dL\x30\x00\x1dW\xe0\x01\x1b\x44\x14\x00"
      "Caf\x1b$\x2c\x01X\n"
      "a\tB\n"
      "\x1b\x61\x02R\n"s);
  const auto bands = pic.inked_bands();
  ASSERT_EQ(bands.size(), 3u);
  const auto in_band = [&](std::size_t i, int x0) {
    return first_dark_from(pic, x0, bands[i].first, bands[i].second);
  };
  EXPECT_GE(pic.first_dark_x(bands[0].first, bands[0].second), 48);
  EXPECT_LT(pic.first_dark_x(bands[0].first, bands[0].second), 48 + 4);
  EXPECT_GE(in_band(0, 48 + 3 * 12), 48 + 300);  // "X" in its cell at 300
  EXPECT_LT(in_band(0, 48 + 3 * 12), 48 + 300 + 4);
  EXPECT_GE(in_band(1, 48 + 12), 48 + 240);  // "B" at the stop of 20 characters
  EXPECT_LT(in_band(1, 48 + 12), 48 + 240 + 4);
  EXPECT_LE(pic.last_dark_x(bands[2].first, bands[2].second), 48 + 480);
  EXPECT_GT(pic.last_dark_x(bands[2].first, bands[2].second), 48 + 480 - 12);
}

// Font B sets 64 characters on a line of 576 dots; the 65th goes to the next.
TEST_F(Render, FontBHasSixtyFourColumns) {
  const Picture full = draw("\x1bM\x01" + std::string(64, 'H') + "\n", "64.png");
  ASSERT_EQ(full.inked_bands().size(), 1u);
  EXPECT_GT(full.last_dark_x(0, full.height), 576 - 9);
  EXPECT_LT(full.inked_bands()[0].second - full.inked_bands()[0].first, 17);
  const Picture over = draw("\x1bM\x01" + std::string(65, 'H') + "\n", "65.png");
  EXPECT_EQ(over.inked_bands().size(), 2u);
}

// Reverse fills the cells, underline draws under them, upside-down turns the
// line: an underscore stands at the top of its row.
TEST_F(Render, ReverseUnderlineAndUpsideDown) {
  const Picture reverse = draw("\x1d\x42\x01  \n"s, "reverse.png");
  const auto [rtop, rend] = reverse.inked_bands().at(0);
  EXPECT_EQ(rend - rtop, 24);
  EXPECT_EQ(reverse.first_dark_x(rtop, rend), 0);
  EXPECT_EQ(reverse.last_dark_x(rtop, rend), 23);
  EXPECT_TRUE(reverse.dark(12, rtop + 12));

  const Picture underline = draw("\x1b-\x02  \n"s, "underline.png");
  const auto [utop, uend] = underline.inked_bands().at(0);
  EXPECT_EQ(uend - utop, 2);
  EXPECT_EQ(underline.last_dark_x(utop, uend), 23);

  const Picture normal = draw("_\n"s, "normal.png"), turned = draw("\x1b{\x01_\n"s, "turned.png");
  const int row_top = 16;  // the picture's top margin
  ASSERT_FALSE(normal.inked_bands().empty());
  ASSERT_FALSE(turned.inked_bands().empty());
  EXPECT_GT(normal.inked_bands()[0].first - row_top, 15);
  EXPECT_LT(turned.inked_bands()[0].first - row_top, 10);
}

// Images join without a seam: ESC * strips at a line spacing of 24, and GS v 0 chunks.
TEST_F(Render, ImageStripsAndChunksJoin) {
  const std::string strip = "\x1b*\x21\x10\x00"s + std::string(16 * 3, '\xff') + "\n";
  const Picture columns = draw("\x1b\x33\x18" + strip + strip + "\x1b\x32", "columns.png");
  ASSERT_EQ(columns.inked_bands().size(), 1u);
  EXPECT_EQ(columns.inked_bands()[0].second - columns.inked_bands()[0].first, 48);
  EXPECT_EQ(columns.last_dark_x(0, columns.height), 15);

  const std::string chunk = "\x1dv0\x00\x02\x00\x0a\x00"s + std::string(20, '\xff');
  const Picture raster = draw(chunk + chunk, "raster.png");
  ASSERT_EQ(raster.inked_bands().size(), 1u);
  EXPECT_EQ(raster.inked_bands()[0].second - raster.inked_bands()[0].first, 20);
}

using test::scan_symbols;

// The barcodes a reader can read from the picture, each with its text below.
TEST_F(Render, BarcodesAReaderReads) {
  const std::string job =
      "\x1b\x61\x01\x1dH\x02\x1dh\x50\x1dw\x02"
      "\x1dk\x42\x06"
      "123456"
      "\x1dk\x05"
      "12345670\x00"
      "\x1dk\x47\x06"
      "A1234B"
      "\x1dk\x48\x06"
      "KESTRO"
      "\x1dk\x4a\x14{1(01)04912345123459"s;
  draw(job, "barcodes.png");
  const std::string symbols = scan_symbols(path("barcodes.png"));
  // A reader gives a UPC-E as the EAN-13 it stands for.
  for (const char* want : {"EAN-13:0012345000065", "I2/5:12345670", "Codabar:A1234B", "CODE-93:KESTRO",
                           "CODE-128:0104912345123459"})
    EXPECT_NE(symbols.find(want), std::string::npos) << want << " in " << symbols;
}

}  // namespace
}  // namespace kestro::vprinter
