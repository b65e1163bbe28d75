/*
 * Serializes one straight-RGBA image into an .ico file and reads such a file back. write_ico
 * writes a 6-byte directory, one 16-byte entry and then a 40-byte BITMAPINFOHEADER, the BGRA
 * colour rows bottom-up, and a 1-bit AND mask. read_ico checks the same layout, then reverses the
 * row order and the channel order. Every multi-byte field is little-endian, written by put16/put32
 * and read by get. Only files with a single uncompressed 32-bit image are accepted, and the mask
 * is skipped on reading because alpha carries the same information.
 */
#include "ico.hpp"

#include <cstddef>

namespace kestro::icon {
namespace {

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Reads `size` bytes at `at` as a little-endian number; bytes 01 02 give 0x0201. Callers check the
// bounds first.
std::uint32_t get(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

constexpr std::size_t dir_size = 6, entry_size = 16, dib_header_size = 40;

// AND-mask rows are padded to 4 bytes: width 32 gives 4 bytes, width 33 gives 8, width 256 gives
// 32.
std::size_t mask_row_bytes(unsigned width) { return ((width + 31) / 32) * 4; }

}  // namespace

std::string write_ico(const Rgba& image) {
  const unsigned w = image.width, h = image.height;
  const std::size_t xor_size = std::size_t{w} * h * 4;
  const std::size_t and_size = mask_row_bytes(w) * h;
  // For 256x256: 40 + 262144 + 8192 = 270376 bytes.
  const auto data_size = static_cast<std::uint32_t>(dib_header_size + xor_size + and_size);

  std::string out;
  out.reserve(dir_size + entry_size + data_size);
  put16(out, 0);                                       // reserved
  put16(out, 1);                                       // type: icon
  put16(out, 1);                                       // one image
  out.push_back(static_cast<char>(w >= 256 ? 0 : w));  // 0 stands for 256
  out.push_back(static_cast<char>(h >= 256 ? 0 : h));
  out.push_back(0);  // no palette
  out.push_back(0);
  put16(out, 1);   // planes
  put16(out, 32);  // bits per pixel
  put32(out, data_size);
  // The image data starts right after the directory and its single entry, at byte 22.
  put32(out, static_cast<std::uint32_t>(dir_size + entry_size));

  put32(out, dib_header_size);
  put32(out, w);
  put32(out, h * 2);  // an icon DIB counts the colour and the mask rows
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // BI_RGB
  put32(out, static_cast<std::uint32_t>(xor_size + and_size));
  // Pixels per metre (x and y), colours used and colours important are all zero.
  for (int i = 0; i < 4; ++i) put32(out, 0);

  // Colour rows bottom-up as BGRA.
  for (unsigned y = h; y-- > 0;) {
    for (unsigned x = 0; x < w; ++x) {
      const std::uint8_t* p = &image.pixels[(std::size_t{y} * w + x) * 4];
      // RGBA in memory becomes BGRA in the DIB.
      out.push_back(static_cast<char>(p[2]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[0]));
      out.push_back(static_cast<char>(p[3]));
    }
  }
  // The mask marks fully transparent pixels, for viewers that ignore alpha.
  for (unsigned y = h; y-- > 0;) {
    std::string row(mask_row_bytes(w), '\0');
    for (unsigned x = 0; x < w; ++x) {
      if (image.pixels[(std::size_t{y} * w + x) * 4 + 3] == 0) {
        // The leftmost pixel goes in the top bit: x=10 sets 0x20 in byte 1.
        row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
      }
    }
    out += row;
  }
  return out;
}

Result<Rgba> read_ico(std::string_view bytes) {
  if (bytes.size() < dir_size + entry_size) return make_error("icon file too short");
  if (get(bytes, 0, 2) != 0 || get(bytes, 2, 2) != 1) return make_error("not an icon file");
  if (get(bytes, 4, 2) != 1) return make_error("icon file must hold exactly one image");
  const std::uint32_t size = get(bytes, dir_size + 8, 4);
  const std::uint32_t offset = get(bytes, dir_size + 12, 4);
  // Comparing against the remaining length instead of adding offset+size keeps the check from
  // overflowing.
  if (offset > bytes.size() || size > bytes.size() - offset)
    return make_error("icon image data out of bounds");
  const std::string_view data = bytes.substr(offset, size);
  if (data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return make_error("icon image is PNG-compressed; an uncompressed 32-bit image is expected");
  }
  if (data.size() < dib_header_size || get(data, 0, 4) != dib_header_size)
    return make_error("bad icon image header");

  const std::uint32_t w = get(data, 4, 4), h2 = get(data, 8, 4);
  // A top-down DIB stores a negative height, which reads here as a huge unsigned value and is
  // rejected. The limits also keep w*h*4 small.
  if (w == 0 || w > 1024 || h2 % 2 != 0 || h2 == 0 || h2 > 2048) return make_error("bad icon image size");
  const std::uint32_t h = h2 / 2;
  if (get(data, 14, 2) != 32) return make_error("icon image is not 32 bits per pixel");
  if (get(data, 16, 4) != 0) return make_error("icon image is compressed");
  const std::size_t xor_size = std::size_t{w} * h * 4;
  // The mask must be present in full even though it is not read.
  if (data.size() < dib_header_size + xor_size + mask_row_bytes(w) * h)
    return make_error("icon image data too short");

  Rgba image{w, h, std::vector<std::uint8_t>(xor_size)};
  for (std::uint32_t row = 0; row < h; ++row) {
    // Output row 0 comes from the last stored row: with h=4 it reads stored row 3.
    const std::size_t from = dib_header_size + std::size_t{h - 1 - row} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{row} * w + x) * 4];
      const auto* q = reinterpret_cast<const std::uint8_t*>(data.data() + from + std::size_t{x} * 4);
      p[0] = q[2];
      p[1] = q[1];
      p[2] = q[0];
      p[3] = q[3];
    }
  }
  return image;
}

}  // namespace kestro::icon
