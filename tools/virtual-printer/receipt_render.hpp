#pragma once

#include <atomic>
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

// Sets fontconfig and one Pango font map up for the whole process, and loads
// the font. Call it before any thread that renders starts: Pango otherwise sets
// fontconfig up on a thread of its own while the first picture is drawn, and
// the two race. Later calls do nothing; render_png calls it too.
Status prepare_fonts();

// Draws the paper that came out for `job` (font A cells of 12 x 24 dots, in
// DejaVu Sans Mono, at the sizes and alignment the job set; a dashed line at
// each cut) and writes it as a PNG. Fails when the font is missing, the file
// cannot be written, or `cancel` turns true while it draws. One picture is
// drawn at a time in the process.
Result<Picture> render_png(const Job& job, Paper paper, const std::filesystem::path& path,
                           const std::atomic<bool>* cancel = nullptr);

}  // namespace kestro::vprinter
