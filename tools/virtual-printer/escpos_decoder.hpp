#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "char_table.hpp"
#include "symbol.hpp"

namespace kestro::vprinter {

enum class Align : std::uint8_t { left, center, right };

// How characters print: size multipliers (GS !), emphasis (ESC E, and ESC G,
// which looks the same on thermal paper), font B, underline, reverse, italic,
// 90-degree rotation and right-side spacing.
struct Style {
  int width = 1;   // 1 to 8
  int height = 1;  // 1 to 8
  bool bold = false;
  bool font_b = false;  // 9 x 17 dots instead of font A's 12 x 24
  int underline = 0;    // dots thick: 0, 1 or 2
  bool reverse = false;
  bool italic = false;
  bool rotated = false;  // 90 degrees clockwise
  int spacing = 0;       // dots after each character, before the width multiplier
  bool operator==(const Style&) const = default;
};

// Font A is 12 x 24 dots, font B 9 x 17; a character takes its font's width
// plus its spacing, times its width multiplier.
int cell_width(const Style& style);
int cell_height(const Style& style);
int advance(const Style& style);

// A run of text in one style, as UTF-8 (bytes that are not UTF-8 became U+FFFD),
// starting `x` dots from the line's left edge; or a bit image (ESC *) set into the line.
struct Span {
  Style style;
  std::string text;
  int x = 0;
  DotBlock image;  // for a bit image; its text is empty
  bool operator==(const Span&) const = default;
};

// The default line spacing: a font-A line and 6 dots between lines.
constexpr int default_line_spacing = 30;

// One printed line: the print buffer as a line feed (or ESC d, ESC J) printed
// it, then `feed` dots of paper. No spans is a blank line: paper fed by `feed`.
struct Line {
  Align align = Align::left;
  std::vector<Span> spans;
  int feed = default_line_spacing;
  bool spacing_set = false;  // by ESC 3 or ESC J: `feed` is all, not the least, the line takes
  int left = 0;              // left margin in dots (GS L)
  int width = 0;             // print area width in dots (GS W); 0 is the rest of the paper
  bool upside_down = false;  // ESC {: the line turned 180 degrees
  // The spans' texts, each from the column its position starts at (12 dots a column).
  std::string text() const;
  bool operator==(const Line&) const = default;
};

// GS V: `feed_dots` is the extra feed that function B (m = 65, 66) asks for first.
struct Cut {
  bool partial = true;
  int feed_dots = 0;
  bool operator==(const Cut&) const = default;
};

// ESC p m t1 t2, or DLE DC4 1 m t: a pulse on the drawer-kick connector.
struct DrawerPulse {
  int pin = 2;  // 2 or 5
  int on_ms = 0;
  int off_ms = 0;
  bool operator==(const DrawerPulse&) const = default;
};

// Something that was passed over, with what it was.
struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};

// Dots printed as a picture: a QR code, a barcode, a raster image or a logo, with what it holds.
struct Dots {
  Align align = Align::left;
  DotBlock block;
  std::string what;  // "QR code: https://...", "EAN-13 4006381333931", "raster image 64x32"
  int gap = 6;       // dots fed after it: none after an image, so that its chunks join
  int left = 0;      // the left margin and print area width it was printed in, as a line's
  int width = 0;
  bool operator==(const Dots&) const = default;
};

using Event = std::variant<Line, Cut, DrawerPulse, Note, Dots>;

// Dots of pictures that decoded jobs may hold at once, across a whole server:
// each job takes what its pictures hold and gives it back when it is destroyed.
class DotBudget {
 public:
  explicit DotBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t dots);  // false, taking nothing, when it would pass the limit
  void give_back(std::size_t dots) { held_.fetch_sub(dots); }
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// What one job took from a DotBudget, given back when the job goes. A copy of
// a job holds nothing: the dots stay with the job that took them.
class DotHold {
 public:
  DotHold() = default;
  explicit DotHold(DotBudget* budget) : budget_(budget) {}
  DotHold(const DotHold&) {}
  DotHold& operator=(const DotHold& other) {
    if (this != &other) release();
    return *this;
  }
  DotHold(DotHold&& other) noexcept : budget_(other.budget_), dots_(other.dots_) { other.dots_ = 0; }
  DotHold& operator=(DotHold&& other) noexcept;
  ~DotHold() { release(); }
  bool take(std::size_t dots);  // always true without a budget
  std::size_t dots() const { return dots_; }

 private:
  void release();
  DotBudget* budget_ = nullptr;
  std::size_t dots_ = 0;
};

// Dots of pictures one job may hold: twice what a picture can show of an 80 mm
// roll. Past it the job is cut with a note.
constexpr std::size_t max_job_dots = std::size_t{576} * 2 * 32000;

// Everything one connection brought, in order.
struct Job {
  std::size_t bytes = 0;
  std::vector<Event> events;  // bounded: past a limit events are only counted
  std::size_t dropped = 0;    // events past that limit; the last note says so
  DotHold hold;               // the dots its pictures take from the server's budget

  std::size_t lines() const;
  std::size_t cuts() const;
  std::size_t pulses() const;
  std::size_t notes() const;
  bool on_paper() const;  // any line or cut: something a person would see come out
};

// Decodes one job. Pure: no I/O, never fails; whatever it does not know it
// passes over with a Note, consuming the parameters of commands it can size.
// Text bytes go through `table` (the printer's default, again after ESC @)
// until ESC t selects another; with no table they are read as UTF-8.
// Positions past `paper_dots` (576 for 80 mm, 384 for 58 mm) are ignored, as
// the printer ignores them. Pictures count against `max_job_dots` and, when
// given, `budget`; a job past either is cut there with a note.
Job decode_escpos(std::string_view bytes, CharTable table = std::nullopt, int paper_dots = 576,
                  DotBudget* budget = nullptr);

// The plain-text transcript: each printed line as its text, a blank line per
// feed, and the other events as bracketed lines such as "[partial cut]".
// Past about 1 MiB it ends with a bracketed line saying how much was left out.
std::string transcript(const Job& job);

// "241 bytes, 13 lines, partial cut, no drawer pulse" (and ", 1 passed over").
std::string summary(const Job& job);

}  // namespace kestro::vprinter
