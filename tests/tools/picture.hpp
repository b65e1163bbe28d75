#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestro::test {

// A PNG read back as dark/light dots, for facts about a receipt picture.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> gray;  // 0 black .. 255 white, row-major

  bool dark(int x, int y) const { return gray[static_cast<std::size_t>(y) * width + x] < 128; }
  bool row_blank(int y) const;
  int first_dark_x(int y0, int y1) const;  // over rows [y0, y1); -1 if none
  int last_dark_x(int y0, int y1) const;
  // Runs [start, end) of rows holding any dark dot, top to bottom.
  std::vector<std::pair<int, int>> inked_bands() const;
};

Picture load_picture(const std::filesystem::path& png);

// What zbarimg reads from a PNG: a line "QR-Code:..." or "EAN-13:..." per symbol.
std::string scan_symbols(const std::filesystem::path& png);

// How far a render is from a reference: the count of pixels whose gray level
// differs by more than `threshold`; -1 when the sizes differ.
long differing_pixels(const Picture& a, const Picture& b, int threshold);

}  // namespace kestro::test
