#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestro::icon {

// A picture as straight (non-premultiplied) RGBA, row-major, top row first.
struct Rgba {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// An .ico holding exactly this one image as an uncompressed 32-bit DIB, so the
// pixels read back bit for bit (no PNG decoder needed to embed them).
std::string write_ico(const Rgba& image);

// Reads an .ico that holds one uncompressed 32-bit image, as write_ico makes.
Result<Rgba> read_ico(std::string_view bytes);

}  // namespace kestro::icon
