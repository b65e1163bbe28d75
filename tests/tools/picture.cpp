/*
 * Loads a PNG through Cairo into a grayscale Picture, then offers queries that find where dark
 * pixels sit, a pixel-count comparison of two pictures, and a barcode scan done by running
 * zbarimg. Callers load with load_picture and then use the row and band helpers or
 * differing_pixels on the result.
 */
#include "picture.hpp"

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestro::test {

// If Cairo cannot read the file, gray is never resized and stays empty, so differing_pixels
// returns -1 for this picture.
Picture load_picture(const std::filesystem::path& png) {
  Picture p;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    // Cairo requires a flush before its pixel memory is read directly.
    cairo_surface_flush(s);
    p.width = cairo_image_surface_get_width(s);
    p.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    p.gray.resize(static_cast<std::size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        std::uint32_t px;
        std::memcpy(&px, data + static_cast<std::size_t>(y) * stride + x * 4, 4);
        // The weights sum to 100, so white (255,255,255) gives 255. Alpha is ignored, and because
        // Cairo stores premultiplied data, a fully transparent pixel reads as 0.
        const unsigned r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
        p.gray[static_cast<std::size_t>(y) * p.width + x] =
            static_cast<unsigned char>((r * 30 + g * 59 + b * 11) / 100);
      }
    }
  }
  cairo_surface_destroy(s);
  return p;
}

bool Picture::row_blank(int y) const {
  for (int x = 0; x < width; ++x) {
    if (dark(x, y)) return false;
  }
  return true;
}

// Gives the smallest x of each row's first dark pixel over the half-open range [y0, y1), or -1 if
// no row has one.
int Picture::first_dark_x(int y0, int y1) const {
  int best = -1;
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < width; ++x) {
      if (dark(x, y)) {
        if (best < 0 || x < best) best = x;
        break;
      }
    }
  }
  return best;
}

int Picture::last_dark_x(int y0, int y1) const {
  int best = -1;
  for (int y = y0; y < y1; ++y) {
    for (int x = width - 1; x >= 0; --x) {
      if (dark(x, y)) {
        if (x > best) best = x;
        break;
      }
    }
  }
  return best;
}

// Bands are half-open row ranges. For example, inked rows 3, 4 and 7 give (3,5) and (7,8).
std::vector<std::pair<int, int>> Picture::inked_bands() const {
  std::vector<std::pair<int, int>> bands;
  for (int y = 0; y < height; ++y) {
    if (row_blank(y)) continue;
    if (!bands.empty() && bands.back().second == y) {
      bands.back().second = y + 1;
    } else {
      bands.emplace_back(y, y + 1);
    }
  }
  return bands;
}

long differing_pixels(const Picture& a, const Picture& b, int threshold) {
  if (a.width != b.width || a.height != b.height || a.gray.empty()) return -1;
  long n = 0;
  // Only a difference strictly greater than threshold counts.
  for (std::size_t i = 0; i < a.gray.size(); ++i) n += std::abs(int{a.gray[i]} - int{b.gray[i]}) > threshold;
  return n;
}

std::string scan_symbols(const std::filesystem::path& png) {
  // Stderr is discarded. The result is empty if popen fails or nothing decodes.
  const std::string command = "zbarimg --quiet \"" + png.string() + "\" 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace kestro::test
