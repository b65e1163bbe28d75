#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "escpos_decoder.hpp"

namespace kestro::vprinter {

// 80 mm paper has a 576-dot print line, 58 mm paper 384 dots (8 dots per mm).
enum class Paper { mm80, mm58 };
int paper_dots(Paper paper);
Result<Paper> parse_paper(std::string_view text);  // "80" or "58"

// The picture drawn: one pixel per printer dot.
struct Picture {
  int width = 0;
  int height = 0;
  bool truncated = false;  // the job fed more paper than a picture may hold
};

// Draws the paper that came out for `job` (font A cells of 12 x 24 dots, in
// DejaVu Sans Mono, at the sizes and alignment the job set; a dashed line at
// each cut) and writes it as a PNG. Fails when the font is missing or the
// file cannot be written.
Result<Picture> render_png(const Job& job, Paper paper, const std::filesystem::path& path);

}  // namespace kestro::vprinter
