// kestro-icon-gen: draws the icon set into a folder (normally icons/).
#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "icon_art.hpp"

namespace {

// Writes straight RGBA through Cairo's PNG writer (which wants premultiplied data).
bool write_png(const kestro::icon::Rgba& image, const std::filesystem::path& path) {
  // Cairo's ARGB32 stores premultiplied 32-bit words in native byte order. Building each pixel as
  // a uint32_t and copying it in with memcpy puts its bytes in the order the platform expects.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width),
                                                  static_cast<int>(image.height));
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (unsigned y = 0; y < image.height; ++y) {
    for (unsigned x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
      const unsigned a = p[3];
      // Rounds to nearest. For c=200 and a=128: (25600+127)/255 = 100.
      auto pre = [a](unsigned c) { return (c * a + 127) / 255; };
      const std::uint32_t argb = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
      // Rows start at multiples of the stride, which may exceed width*4, so the offset uses stride
      // rather than width.
      std::memcpy(data + std::size_t(y) * stride + x * 4, &argb, 4);
    }
  }
  // Tells Cairo its buffer was changed behind its back, before the PNG writer reads it.
  cairo_surface_mark_dirty(s);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kestro-icon-gen OUT_DIR\n"
                 "Writes 32x32.png, 128x128.png, 128x128@2x.png and icon.ico into OUT_DIR.\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::error_code ec;
  // The error code keeps a failure here from throwing. A directory that cannot be made shows up
  // later as a failed PNG write and exit code 1.
  std::filesystem::create_directories(out, ec);

  // Each PNG is drawn at its own size; the 256 image of the .ico is the @2x one.
  const kestro::icon::Rgba big = kestro::icon::draw_icon(256);
  // The 256 image is drawn once and used for both the @2x PNG and the .ico, so the two hold
  // identical pixels. && stops at the first failed PNG, and then the .ico is not written.
  bool ok = write_png(kestro::icon::draw_icon(32), out / "32x32.png") &&
            write_png(kestro::icon::draw_icon(128), out / "128x128.png") &&
            write_png(big, out / "128x128@2x.png");
  if (ok) {
    std::ofstream ico(out / "icon.ico", std::ios::binary | std::ios::trunc);
    const std::string bytes = kestro::icon::write_ico(big);
    ico.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream's state after flush is false if the file failed to open or the write failed.
    ok = static_cast<bool>(ico.flush());
  }
  if (!ok) {
    std::cerr << "kestro-icon-gen: cannot write the icons into " << out << "\n";
    return 1;
  }
  return 0;
}
