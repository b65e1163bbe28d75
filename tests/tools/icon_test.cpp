// The icon set: the committed files, the pixels compiled into kestro_icon, and
// the drawing they were made from.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ico.hpp"
#include "icon_art.hpp"
#include "kestro/icon_rgba.hpp"
#include "support/temp_dir.hpp"

namespace kestro::icon {
namespace {

namespace fs = std::filesystem;
const fs::path icons = KESTRO_ICONS_DIR;

// A PNG as straight RGBA (Cairo reads it premultiplied; undone here).
Rgba load_png(const fs::path& path) {
  Rgba image;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    image.width = static_cast<unsigned>(cairo_image_surface_get_width(s));
    image.height = static_cast<unsigned>(cairo_image_surface_get_height(s));
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (unsigned y = 0; y < image.height; ++y) {
      for (unsigned x = 0; x < image.width; ++x) {
        std::uint32_t argb;
        std::memcpy(&argb, data + std::size_t(y) * stride + x * 4, 4);
        const unsigned a = argb >> 24;
        for (int shift : {16, 8, 0}) {
          const unsigned c = (argb >> shift) & 0xff;
          image.pixels.push_back(static_cast<std::uint8_t>(a ? (c * 255 + a / 2) / a : 0));
        }
        image.pixels.push_back(static_cast<std::uint8_t>(a));
      }
    }
  }
  cairo_surface_destroy(s);
  return image;
}

// Largest difference of any channel; premultiplied storage in PNG round trips
// moves faint pixels, so only nearly opaque ones are compared closely.
int max_difference(const Rgba& a, const Rgba& b) {
  if (a.width != b.width || a.height != b.height) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    const int alpha = std::min(a.pixels[i + 3], b.pixels[i + 3]);
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = std::abs(int{a.pixels[i + k]} - int{b.pixels[i + k]});
      if (k == 3 || alpha >= 128) worst = std::max(worst, d);
    }
  }
  return worst;
}

TEST(Icons, IcoHoldsOne256Image32BitAndKestroIconIsItsPixels) {
  const std::string bytes = test::read_file(icons / "icon.ico");
  auto image = read_ico(bytes);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image.value().width, 256u);
  EXPECT_EQ(image.value().height, 256u);
  ASSERT_EQ(image.value().pixels.size(), sizeof kestro::build::icon_rgba);
  EXPECT_EQ(std::memcmp(image.value().pixels.data(), kestro::build::icon_rgba, 262144), 0);
  EXPECT_EQ(kestro::build::icon_width * kestro::build::icon_height * 4, 262144u);
  // Byte for byte what the writer makes of those pixels: header, BGRA rows, mask.
  EXPECT_EQ(write_ico(image.value()), bytes);
  // Not a blank square: the corners are clear, the middle is opaque.
  EXPECT_EQ(kestro::build::icon_rgba[3], 0);
  EXPECT_EQ(kestro::build::icon_rgba[(128 * 256 + 128) * 4 + 3], 255);
}

TEST(Icons, ReadIcoRefusesWhatItCannotEmbed) {
  const Rgba tiny{2, 2, std::vector<std::uint8_t>(16, 7)};
  const std::string good = write_ico(tiny);
  auto back = read_ico(good);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().pixels, tiny.pixels);

  std::string two = good;
  two[4] = 2;
  std::string png = good;
  png.replace(22, 8, "\x89PNG\r\n\x1a\n");
  std::string bits24 = good;
  bits24[22 + 14] = 24;
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {good.substr(0, 10), "icon file too short"},
      {two, "icon file must hold exactly one image"},
      {png, "icon image is PNG-compressed; an uncompressed 32-bit image is expected"},
      {bits24, "icon image is not 32 bits per pixel"},
      {good.substr(0, good.size() - 1), "icon image data out of bounds"},
  };
  for (const auto& c : cases) {
    auto r = read_ico(c.bytes);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Icons, CommittedFilesAreTheDrawing) {
  // If this fails after a change to icon_art.cpp: `ninja kestro_icon_artwork`
  // and commit icons/. Within 2 levels, for rasteriser changes between versions.
  const struct {
    const char* file;
    unsigned size;
  } pngs[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& p : pngs) {
    SCOPED_TRACE(p.file);
    const Rgba committed = load_png(icons / p.file);
    EXPECT_EQ(committed.width, p.size);
    EXPECT_EQ(committed.height, p.size);
    EXPECT_LE(max_difference(committed, draw_icon(p.size)), 2);
  }
  auto ico = read_ico(test::read_file(icons / "icon.ico"));
  ASSERT_TRUE(ico.ok());
  EXPECT_LE(max_difference(ico.value(), draw_icon(256)), 2);
  EXPECT_LE(max_difference(ico.value(), load_png(icons / "128x128@2x.png")), 2);
}

}  // namespace
}  // namespace kestro::icon
