#include "escpos_decoder.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>

#include "common/utf8.hpp"

namespace kestro::vprinter {
namespace {

constexpr unsigned char ESC = 0x1b, GS = 0x1d, FS = 0x1c, DLE = 0x10;

// A few bytes of ESC d 255 feed a lot of paper; past this many lines a job's
// further lines are dropped, so one job cannot take all memory.
constexpr std::size_t max_lines = 20000;
// Cuts, pulses and notes are bounded the same way, and so is one line's text:
// a printer's line buffer holds a line of paper, and a picture shows far less.
constexpr std::size_t max_events = 25000;
constexpr std::size_t max_line_bytes = 64 * 1024;
// A transcript longer than this ends with a line that says what was left out.
constexpr std::size_t max_transcript_bytes = 1024 * 1024;
// Unprinted text quoted in a note is cut to this many bytes.
constexpr std::size_t max_quoted_bytes = 80;
// Pictures taller than this in one job (what a picture can show) are not
// drawn: the job is cut there, so that a job of symbols costs bounded time.
constexpr std::size_t max_picture_rows = 32000;

std::string hex(std::string_view bytes, std::size_t limit = 12) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  if (bytes.size() > limit) out += " ...";
  return out;
}

std::string prefix_name(unsigned char prefix) {
  return prefix == ESC ? "ESC" : prefix == GS ? "GS" : prefix == FS ? "FS" : "DLE";
}

std::string command_name(unsigned char prefix, unsigned char code) {
  char buf[8];
  if (code > 0x20 && code < 0x7f)
    std::snprintf(buf, sizeof buf, " %c", code);
  else
    std::snprintf(buf, sizeof buf, " 0x%02x", code);
  return prefix_name(prefix) + buf;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// International character sets (ESC R n): what each takes in place of
// # $ @ [ \ ] ^ ` { | } ~, from the printers' own character set table.
constexpr unsigned char intl_bytes[12] = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D,
                                          0x5E, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};
constexpr char32_t intl_sets[16][12] = {
    {U'#', U'$', U'@', U'[', U'\\', U']', U'^', U'`', U'{', U'|', U'}', U'~'},  // USA
    {U'#', U'$', U'à', U'°', U'ç', U'§', U'^', U'`', U'é', U'ù', U'è', U'¨'},   // France
    {U'#', U'$', U'§', U'Ä', U'Ö', U'Ü', U'^', U'`', U'ä', U'ö', U'ü', U'ß'},   // Germany
    {U'£', U'$', U'@', U'[', U'\\', U']', U'^', U'`', U'{', U'|', U'}', U'~'},  // UK
    {U'#', U'$', U'@', U'Æ', U'Ø', U'Å', U'^', U'`', U'æ', U'ø', U'å', U'~'},   // Denmark I
    {U'#', U'¤', U'É', U'Ä', U'Ö', U'Å', U'Ü', U'é', U'ä', U'ö', U'å', U'ü'},   // Sweden
    {U'#', U'$', U'@', U'°', U'\\', U'é', U'^', U'ù', U'à', U'ò', U'è', U'ì'},  // Italy
    {U'₧', U'$', U'@', U'¡', U'Ñ', U'¿', U'^', U'`', U'¨', U'ñ', U'}', U'~'},   // Spain I
    {U'#', U'$', U'@', U'[', U'¥', U']', U'^', U'`', U'{', U'|', U'}', U'~'},   // Japan
    {U'#', U'¤', U'É', U'Æ', U'Ø', U'Å', U'Ü', U'é', U'æ', U'ø', U'å', U'ü'},   // Norway
    {U'#', U'$', U'É', U'Æ', U'Ø', U'Å', U'Ü', U'é', U'æ', U'ø', U'å', U'ü'},   // Denmark II
    {U'#', U'$', U'á', U'¡', U'Ñ', U'¿', U'é', U'`', U'í', U'ñ', U'ó', U'ú'},   // Spain II
    {U'#', U'$', U'á', U'¡', U'Ñ', U'¿', U'é', U'ü', U'í', U'ñ', U'ó', U'ú'},   // Latin America
    {U'#', U'$', U'@', U'[', U'₩', U']', U'^', U'`', U'{', U'|', U'}', U'~'},   // Korea
    {U'#', U'$', U'Ž', U'Š', U'Đ', U'Ć', U'Č', U'ž', U'š', U'đ', U'ć', U'č'},   // Slovenia / Croatia
    {U'#', U'$', U'@', U'[', U'¥', U']', U'^', U'`', U'{', U'|', U'}', U'~'},   // China
};

// Commands that are understood well enough to be skipped whole, with their
// fixed number of parameter bytes. Not drawn; the job's transcript notes them.
struct Known {
  unsigned char prefix, code;
  int params;
  const char* what;
};
constexpr Known known_commands[] = {
    {ESC, '%', 1, "user-defined characters on/off"},
    {ESC, '<', 0, "return home"},
    {ESC, '=', 1, "select peripheral device"},
    {ESC, '?', 1, "cancel user-defined character"},
    {ESC, 'B', 2, "beeper"},
    {ESC, 'L', 0, "page mode"},
    {ESC, 'S', 0, "standard mode"},
    {ESC, 'T', 1, "page mode print direction"},
    {ESC, 'U', 1, "unidirectional printing"},
    {ESC, 'W', 8, "page mode print area"},
    {ESC, 'c', 2, "paper sensor or panel buttons"},
    {ESC, 'e', 1, "reverse feed"},
    {ESC, 'r', 1, "print colour"},
    {ESC, 'u', 1, "peripheral status request (never answered)"},
    {ESC, 'v', 0, "paper sensor status request (never answered)"},
    {GS, '$', 2, "page mode vertical position"},
    {GS, ':', 0, "macro definition"},
    {GS, 'E', 1, "print density"},
    {GS, 'I', 1, "printer ID request"},
    {GS, 'T', 1, "print position to line start"},
    {GS, '\\', 2, "page mode relative vertical position"},
    {GS, '^', 3, "run macro"},
    {GS, 'a', 1, "automatic status back (never answered)"},
    {GS, 'b', 1, "smoothing"},
    {GS, 'c', 0, "print counter"},
    {GS, 'g', 4, "maintenance counter"},
    {GS, 'j', 1, "automatic status back for ink (never answered)"},
    {GS, 'r', 1, "status request"},
    {GS, 'z', 3, "online recovery wait time"},
    {FS, '!', 1, "Kanji print mode"},
    {FS, '&', 0, "Kanji mode on"},
    {FS, '-', 1, "Kanji underline"},
    {FS, '2', 74, "user-defined Kanji character"},
    {FS, '?', 2, "cancel user-defined Kanji character"},
    {FS, 'C', 1, "Kanji code system"},
    {FS, 'S', 2, "Kanji spacing"},
    {FS, 'W', 1, "Kanji quadruple size"},
    {DLE, 0x05, 1, "real-time request to the printer"},
};

const Known* find_known(unsigned char prefix, unsigned char code) {
  for (const Known& k : known_commands) {
    if (k.prefix == prefix && k.code == code) return &k;
  }
  return nullptr;
}

// Bytes of a command's body, read as zero past its end, so that a short body
// draws nothing wrong and reads nothing outside it.
struct Body {
  std::string_view bytes;
  unsigned u8(std::size_t i) const { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; }
  std::size_t u16(std::size_t i) const { return u8(i) + 256 * std::size_t{u8(i + 1)}; }
  std::size_t size() const { return bytes.size(); }
  std::string_view from(std::size_t i) const {
    return i < bytes.size() ? bytes.substr(i) : std::string_view{};
  }
};

// Raster data: rows of (width + 7) / 8 bytes, the leftmost dot in the top bit.
DotBlock from_rows(std::string_view data, int width, int height, int wide = 1, int tall = 1) {
  DotBlock block{width * wide, height * tall, {}};
  block.dots.resize(static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height));
  const std::size_t across = (static_cast<std::size_t>(width) + 7) / 8;
  for (int y = 0; y < block.height; ++y)
    for (int x = 0; x < block.width; ++x) {
      const int sx = x / wide, sy = y / tall;
      const std::size_t at = static_cast<std::size_t>(sy) * across + static_cast<std::size_t>(sx) / 8;
      const unsigned b = at < data.size() ? static_cast<unsigned char>(data[at]) : 0u;
      block.dots[static_cast<std::size_t>(y) * block.width + x] = (b >> (7 - sx % 8)) & 1;
    }
  return block;
}

// Column data: for each column from the left, (height + 7) / 8 bytes from the top, the top dot in the top
// bit.
DotBlock from_columns(std::string_view data, int width, int height, int wide = 1, int tall = 1) {
  DotBlock block{width * wide, height * tall, {}};
  block.dots.resize(static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height));
  const std::size_t down = (static_cast<std::size_t>(height) + 7) / 8;
  for (int y = 0; y < block.height; ++y)
    for (int x = 0; x < block.width; ++x) {
      const int sx = x / wide, sy = y / tall;
      const std::size_t at = static_cast<std::size_t>(sx) * down + static_cast<std::size_t>(sy) / 8;
      const unsigned b = at < data.size() ? static_cast<unsigned char>(data[at]) : 0u;
      block.dots[static_cast<std::size_t>(y) * block.width + x] = (b >> (7 - sy % 8)) & 1;
    }
  return block;
}

// A logo kept in the job for later printing: its size and data, drawn when printed.
struct Stored {
  int width = 0, height = 0;
  bool columns = false;
  std::string data;
};

// The default tab stops: every 8 font-A characters, 32 of them.
std::vector<int> default_tabs() {
  std::vector<int> tabs;
  for (int i = 1; i <= 32; ++i) tabs.push_back(i * 8 * 12);
  return tabs;
}

class Decoder {
 public:
  Decoder(std::string_view in, CharTable default_table, int paper_dots, DotBudget* budget)
      : in_(in), default_table_(default_table), table_(default_table), paper_(paper_dots) {
    job_.bytes = in.size();
    job_.hold = DotHold(budget);
  }

  Job run() {
    while (at_ < in_.size()) step();
    if (!buffer_.empty()) note("left in the print buffer, never printed: \"" + buffer_text() + "\"");
    if (job_.dropped > 0) {
      // One past the limit, so the job says what it lost.
      job_.events.emplace_back(Note{std::to_string(job_.dropped) + " more events past " +
                                    std::to_string(max_events) + " were dropped"});
    }
    return std::move(job_);
  }

 private:
  std::size_t left() const { return in_.size() - at_; }
  unsigned char byte(std::size_t offset) const { return static_cast<unsigned char>(in_[at_ + offset]); }
  bool events_full() const { return job_.events.size() >= max_events; }

  // Every event goes through here; past the limit it is only counted.
  template <class T>
  void add_event(T&& e) {
    if (job_.events.size() < max_events) {
      job_.events.emplace_back(std::forward<T>(e));
    } else {
      ++job_.dropped;
    }
  }

  void note(std::string text) { add_event(Note{std::move(text)}); }

  // The buffer's text for a note, cut short.
  std::string buffer_text() const {
    std::string raw;
    for (const Span& s : buffer_) {
      raw.append(s.text, 0, max_quoted_bytes + 1 - raw.size());
      if (raw.size() > max_quoted_bytes) break;
    }
    if (raw.size() <= max_quoted_bytes) return decode_utf8_lossy(raw);
    raw.resize(max_quoted_bytes);
    return decode_utf8_lossy(raw) + "...";
  }

  void clear_buffer() {
    buffer_.clear();
    buffer_bytes_ = 0;
    x_ = 0;
    jumped_ = false;
    line_cut_noted_ = false;
  }

  // Motion units (GS P) to dots; by default one unit is one dot.
  int hdots(std::size_t n) const { return static_cast<int>(h_unit_ ? n * 203 / h_unit_ : n); }
  int vdots(std::size_t n) const { return static_cast<int>(v_unit_ ? n * 203 / v_unit_ : n); }

  // The print area of the line being filled, in dots from its left margin.
  int area() const {
    const int rest = std::max(0, paper_ - line_left_);
    return width_ > 0 ? std::min(width_, rest) : rest;
  }

  // What the line keeps from the settings in force when it begins.
  void begin_line() {
    if (!buffer_.empty()) return;
    line_align_ = align_;
    line_left_ = std::min(left_, paper_);
    line_upside_ = upside_down_;
  }

  bool line_full() {
    if (buffer_bytes_ < max_line_bytes) return false;
    if (!line_cut_noted_)
      note("line longer than " + std::to_string(max_line_bytes) + " bytes; the rest of it is dropped");
    line_cut_noted_ = true;
    return true;
  }

  void add_text(unsigned char c) {
    if (line_full()) return;
    begin_line();
    if (buffer_.empty() || jumped_ || !(buffer_.back().style == style_) || !buffer_.back().image.dots.empty())
      buffer_.push_back(Span{style_, {}, x_, {}});
    jumped_ = false;
    std::string& text = buffer_.back().text;
    const unsigned char* hit = std::find(std::begin(intl_bytes), std::end(intl_bytes), c);
    if (intl_ > 0 && hit != std::end(intl_bytes)) {
      append_utf8(text, intl_sets[intl_][hit - std::begin(intl_bytes)]);
    } else if (table_) {
      // Through a table each byte is one character now; in UTF-8 mode the bytes
      // wait until the line prints, since one character may take several.
      append_in_table(text, c, *table_);
    } else {
      text.push_back(static_cast<char>(c));
    }
    ++buffer_bytes_;
    // One advance per character, not per continuation byte.
    if (table_ || (c & 0xc0) != 0x80) x_ += advance(style_);
  }

  // Moves the print position to `x` dots in the line, as ESC $, ESC \ and HT
  // do; a position past the print area is ignored, as the printer ignores it.
  void move_to(long x) {
    if (x < 0 || x > area()) return;
    begin_line();
    x_ = static_cast<int>(x);
    jumped_ = true;
  }

  // False once the job has printed as many lines as one job may.
  bool room_for_line() {
    if (lines_ < max_lines) {
      ++lines_;
      return true;
    }
    if (!paper_out_noted_) note("more than " + std::to_string(max_lines) + " lines; the rest are dropped");
    paper_out_noted_ = true;
    return false;
  }

  Line empty_line(int feed, bool spacing_set) const {
    Line line;
    line.align = align_;
    line.feed = feed;
    line.spacing_set = spacing_set;
    line.left = std::min(left_, paper_);
    line.width = width_;
    line.upside_down = upside_down_;
    return line;
  }

  // Prints the buffer and feeds `feed` dots (the line spacing unless given).
  void print_line(std::optional<int> feed = std::nullopt) {
    if (!room_for_line()) {
      clear_buffer();
      return;
    }
    Line line = empty_line(feed.value_or(spacing_), feed.has_value() || spacing_set_);
    if (!buffer_.empty()) {
      line.align = line_align_;
      line.left = line_left_;
      line.upside_down = line_upside_;
    }
    for (Span& s : buffer_) {
      s.text = decode_utf8_lossy(s.text);
      line.spans.push_back(std::move(s));
    }
    clear_buffer();
    add_event(std::move(line));
  }

  void feed_lines(int n) {
    for (int i = 0; i < n && room_for_line(); ++i) add_event(empty_line(spacing_, spacing_set_));
  }

  void pass_over(std::size_t size, const std::string& what) {
    note("passed over " + what + " (" + hex(in_.substr(at_, size)) + ")");
    at_ += size;
  }

  void incomplete(const std::string& name) {
    note("incomplete " + name + " at the end of the job (" + hex(in_.substr(at_)) + ")");
    at_ = in_.size();
  }

  // Past its budget the job is cut: the rest is counted, not drawn.
  void cut_job(const std::string& why) {
    note("job cut: " + why + "; the last " + std::to_string(left()) + " bytes were not drawn");
    at_ = in_.size();
  }

  // Takes room for a picture of `width` x `height` dots, or cuts the job.
  bool room_for_picture(std::size_t width, std::size_t height) {
    if (rows_held_ + height > max_picture_rows) {
      cut_job("its pictures are taller than " + std::to_string(max_picture_rows) + " dots");
      return false;
    }
    const std::size_t dots = width * height;
    if (width != 0 && dots / width != height) {
      cut_job("a picture too large to draw");
      return false;
    }
    if (job_.hold.dots() + dots > max_job_dots) {
      cut_job("its pictures hold more than " + std::to_string(max_job_dots) + " dots");
      return false;
    }
    if (!job_.hold.take(dots)) {
      cut_job("the printer's pictures of other jobs leave no room for its own");
      return false;
    }
    rows_held_ += height;
    return true;
  }

  // The length of the command at the cursor, counted from its prefix; nullopt
  // when the job ends inside its header, 0 for a command this printer does not know.
  std::optional<std::size_t> command_size(unsigned char prefix, unsigned char code) const {
    auto need = [this](std::size_t n) { return left() >= n; };
    auto u16 = [this](std::size_t o) { return std::size_t{byte(o)} + 256 * std::size_t{byte(o + 1)}; };
    auto fixed = [](int params) { return std::optional<std::size_t>(2 + static_cast<std::size_t>(params)); };
    if (const Known* k = find_known(prefix, code)) return fixed(k->params);
    if (prefix == ESC) {
      switch (code) {
        case '@':
        case '2':
        case 'i':
        case 'm':
          return fixed(0);
        case ' ':
        case '!':
        case '-':
        case '3':
        case '4':
        case '5':
        case 'E':
        case 'G':
        case 'J':
        case 'M':
        case 'R':
        case 'V':
        case 'a':
        case 'd':
        case 't':
        case '{':
          return fixed(1);
        case '$':
        case '\\':
          return fixed(2);
        case 'p':
          return fixed(3);
        case '*':  // ESC * m nL nH d1..dk
          if (!need(5)) return std::nullopt;
          return 5 + u16(3) * (byte(2) == 0 || byte(2) == 1 ? 1 : 3);
        case 'D':  // ESC D n1 ... NUL, at most 32 positions
          for (std::size_t i = 2; i < left(); ++i) {
            if (byte(i) == 0 || i == 2 + 32) return i + 1;
          }
          return std::nullopt;
        case '&': {  // ESC & y c1 c2 [x d1..d(y*x)] for each character c1 to c2
          if (!need(5)) return std::nullopt;
          const std::size_t y = byte(2);
          std::size_t size = 5;
          for (int c = byte(3); c <= byte(4); ++c) {
            if (!need(size + 1)) return std::nullopt;
            size += 1 + y * byte(size);
          }
          return size;
        }
        case '(':  // ESC ( fn pL pH ...
          if (!need(5)) return std::nullopt;
          return 5 + u16(3);
        case 'Z':  // ESC Z m n k dL dH d1..dk
          if (!need(7)) return std::nullopt;
          return 7 + u16(5);
        default:
          return 0;
      }
    }
    if (prefix == GS) {
      switch (code) {
        case '!':
        case '/':
        case 'B':
        case 'H':
        case 'Z':
        case 'f':
        case 'h':
        case 'w':
          return fixed(1);
        case 'L':
        case 'P':
        case 'W':
          return fixed(2);
        case 'V':
          if (!need(3)) return std::nullopt;
          return fixed(byte(2) == 65 || byte(2) == 66 || byte(2) == 97 || byte(2) == 98 || byte(2) == 103 ||
                               byte(2) == 104
                           ? 2
                           : 1);
        case '(':  // GS ( fn pL pH d1..dk
          if (!need(5)) return std::nullopt;
          return 5 + u16(3);
        case '8': {  // GS 8 fn p1 p2 p3 p4 d1..dk
          if (!need(7)) return std::nullopt;
          const std::size_t n = byte(3) + (std::size_t{byte(4)} << 8) + (std::size_t{byte(5)} << 16) +
                                (std::size_t{byte(6)} << 24);
          return 7 + n;
        }
        case 'v':  // GS v 0 m xL xH yL yH d1..dk
        case 'Q':  // GS Q 0 m xL xH yL yH d1..dk
          if (!need(8)) return std::nullopt;
          return 8 + u16(4) * u16(6);
        case '*':  // GS * x y d1..d(x*y*8)
          if (!need(4)) return std::nullopt;
          return 4 + std::size_t{byte(2)} * byte(3) * 8;
        case 'k': {  // GS k m d1..dk NUL (m <= 6) or GS k m n d1..dn
          if (!need(3)) return std::nullopt;
          if (byte(2) <= 6) {
            for (std::size_t i = 3; i < left(); ++i) {
              if (byte(i) == 0) return i + 1;
            }
            return std::nullopt;
          }
          if (!need(4)) return std::nullopt;
          return 4 + std::size_t{byte(3)};
        }
        default:
          return 0;
      }
    }
    if (prefix == FS) {
      switch (code) {
        case '.':
          return fixed(0);
        case 'p':
          return fixed(2);
        case '(':  // FS ( fn pL pH ...
          if (!need(5)) return std::nullopt;
          return 5 + u16(3);
        case 'q': {  // FS q n [xL xH yL yH d1..d(x*y*8)] for each of n images
          if (!need(3)) return std::nullopt;
          std::size_t size = 3;
          for (int i = 0; i < byte(2); ++i) {
            if (!need(size + 4)) return std::nullopt;
            size += 4 + u16(size) * u16(size + 2) * 8;
          }
          return size;
        }
        case 'g':  // FS g 1 m a1..a4 nL nH d1..dk, or FS g 2 m a1..a4 nL nH
          if (!need(3)) return std::nullopt;
          if (byte(2) != '1') return fixed(8);
          if (!need(10)) return std::nullopt;
          return 10 + u16(8);
        default:
          return 0;
      }
    }
    switch (code) {  // DLE
      case 0x04:     // DLE EOT n, and DLE EOT 7 a, DLE EOT 8 a
        if (!need(3)) return std::nullopt;
        return fixed(byte(2) == 7 || byte(2) == 8 ? 2 : 1);
      case 0x14:  // DLE DC4 fn ...
        if (!need(3)) return std::nullopt;
        switch (byte(2)) {
          case 1:
          case 2:
          case 3:
            return fixed(3);
          case 7:
            return fixed(2);
          case 8:
            return fixed(8);
          default:
            return fixed(1);
        }
      default:
        return 0;
    }
  }

  static const char* variable_what(unsigned char prefix, unsigned char code) {
    if (prefix == ESC && code == '&') return "user-defined characters";
    if (prefix == ESC && code == 'Z') return "a 2D symbol of a kind not drawn";
    if (prefix == FS && code == 'g') return "NV user memory";
    if (prefix == DLE) return code == 0x04 ? "real-time status request" : "real-time command";
    if (code == '(' || code == '8') return "extended command";
    if (code == 'Q') return "variable raster image";
    if (code == 'k') return "a barcode of a kind not drawn";
    return "parameters not drawn";
  }

  void command(unsigned char prefix) {
    if (left() < 2) {
      incomplete(prefix_name(prefix));
      return;
    }
    const unsigned char code = byte(1);
    const std::optional<std::size_t> size = command_size(prefix, code);
    if (!size) {
      incomplete(command_name(prefix, code));
      return;
    }
    if (*size == 0) {
      pass_over(2, "unknown " + command_name(prefix, code));
      return;
    }
    if (left() < *size) {
      incomplete(command_name(prefix, code));
      return;
    }
    const Body body{in_.substr(at_ + 2, *size - 2)};
    const std::size_t before = at_;
    if (!apply(prefix, code, body)) {
      // Known by its length, not drawn.
      if (const Known* k = find_known(prefix, code)) {
        pass_over(*size, command_name(prefix, code) + ", " + k->what);
      } else if (*size <= 16) {
        pass_over(*size, command_name(prefix, code) + ", " + variable_what(prefix, code));
      } else {
        note("passed over " + command_name(prefix, code) + ", " + variable_what(prefix, code) + " (" +
             std::to_string(*size) + " bytes)");
        at_ += *size;
      }
      return;
    }
    if (at_ == before) at_ += *size;  // a cut job has moved to the end already
  }

  // Carries out a command whose whole length is there; false for one this
  // printer does not draw, which is then passed over with a note.
  bool apply(unsigned char prefix, unsigned char code, const Body& p) {
    if (prefix == ESC) return apply_esc(code, p);
    if (prefix == GS) return apply_gs(code, p);
    if (prefix == FS) return apply_fs(code, p);
    if (code == 0x14 && p.u8(0) == 1) {  // DLE DC4 1 m t: a pulse of t x 100 ms
      const unsigned m = p.u8(1), t = p.u8(2);
      if (m > 1 || t < 1 || t > 8) return false;
      add_event(DrawerPulse{m == 0 ? 2 : 5, static_cast<int>(t) * 100, static_cast<int>(t) * 100});
      return true;
    }
    return false;
  }

  void set_bold() { style_.bold = emphasized_ || double_strike_; }

  // A parameter given as 0 to `max` or as the digits '0' onwards.
  static std::optional<int> choice(unsigned n, unsigned max) {
    if (n <= max) return static_cast<int>(n);
    if (n >= '0' && n <= '0' + max) return static_cast<int>(n - '0');
    return std::nullopt;
  }

  bool apply_esc(unsigned char code, const Body& p) {
    const unsigned n = p.u8(0);
    switch (code) {
      case '@':
        if (!buffer_.empty()) note("ESC @ cleared unprinted text \"" + buffer_text() + "\"");
        reset();
        return true;
      case 't': {
        const PrinterTable* table = escpos_table(static_cast<int>(n));
        if (!table) {
          pass_over(3, "ESC t, a character code table this printer does not have");
          return true;
        }
        table_ = table;
        return true;
      }
      case 'R':
        if (n > 15) {
          pass_over(3, "ESC R, an international character set this printer does not have");
          return true;
        }
        intl_ = static_cast<int>(n);
        return true;
      case 'a':
        if (n <= 2 || (n >= '0' && n <= '2')) {
          align_ = static_cast<Align>(n % 48);
          if (buffer_.empty()) line_align_ = align_;
        } else {
          pass_over(3, "ESC a with n out of range");
        }
        return true;
      case 'E':
        emphasized_ = (n & 1) != 0;
        set_bold();
        return true;
      case 'G':
        double_strike_ = (n & 1) != 0;
        set_bold();
        return true;
      case '!':  // print mode: font B, emphasis, double height and width, underline
        style_.font_b = (n & 0x01) != 0;
        emphasized_ = (n & 0x08) != 0;
        set_bold();
        style_.height = (n & 0x10) ? 2 : 1;
        style_.width = (n & 0x20) ? 2 : 1;
        style_.underline = (n & 0x80) ? 1 : 0;
        return true;
      case '-':
        if (!choice(n, 2)) return false;
        style_.underline = *choice(n, 2);
        return true;
      case '4':  // italic, as some printers have it
      case '5':
        style_.italic = code == '4' && (n & 1) != 0;
        return true;
      case 'M':
        if (!choice(n, 4)) return false;
        style_.font_b = *choice(n, 4) != 0;  // fonts C to E are drawn as B
        return true;
      case 'V':
        if (!choice(n, 2)) return false;
        style_.rotated = *choice(n, 2) != 0;
        return true;
      case ' ':
        style_.spacing = hdots(n);
        return true;
      case '{':
        upside_down_ = (n & 1) != 0;
        if (buffer_.empty()) line_upside_ = upside_down_;
        return true;
      case '3':
        spacing_ = vdots(n);
        spacing_set_ = true;
        return true;
      case '2':
        spacing_ = default_line_spacing;
        spacing_set_ = false;
        return true;
      case 'J':
        print_line(vdots(n));
        return true;
      case 'd': {
        int lines = static_cast<int>(n);
        if (!buffer_.empty()) {
          print_line();
          lines = lines > 0 ? lines - 1 : 0;
        }
        feed_lines(lines);
        return true;
      }
      case '$':
        move_to(hdots(p.u16(0)));
        return true;
      case '\\':
        move_to(static_cast<long>(x_) + hdots_signed(static_cast<std::int16_t>(p.u16(0))));
        return true;
      case 'D': {
        // Stops at n characters of the character width in force, rising.
        tabs_.clear();
        for (std::size_t i = 0; i < p.size() && p.u8(i) != 0; ++i) {
          const int stop = static_cast<int>(p.u8(i)) * advance(style_);
          if (!tabs_.empty() && stop <= tabs_.back()) break;
          tabs_.push_back(stop);
        }
        return true;
      }
      case 'p': {
        const unsigned m = p.u8(0);
        if (m == 0 || m == 1 || m == '0' || m == '1') {
          add_event(
              DrawerPulse{m % 48 == 0 ? 2 : 5, static_cast<int>(p.u8(1)) * 2, static_cast<int>(p.u8(2)) * 2});
        } else {
          pass_over(5, "ESC p with m out of range");
        }
        return true;
      }
      case 'i':  // one point left uncut
      case 'm':  // three points left uncut
        add_event(Cut{true, 0});
        return true;
      case '*':
        return bit_image(p);
      case 'Z':
        return old_qr(p);
      default:
        return false;
    }
  }

  int hdots_signed(int n) const {
    return n < 0 ? -hdots(static_cast<std::size_t>(-n)) : hdots(static_cast<std::size_t>(n));
  }

  void reset() {
    clear_buffer();
    style_ = Style{};
    emphasized_ = double_strike_ = false;
    align_ = line_align_ = Align::left;
    table_ = default_table_;
    intl_ = 0;
    left_ = line_left_ = 0;
    width_ = 0;
    upside_down_ = line_upside_ = false;
    spacing_ = default_line_spacing;
    spacing_set_ = false;
    tabs_ = default_tabs();
    h_unit_ = v_unit_ = 0;
    barcode_height_ = 162;
    barcode_module_ = 3;
    hri_ = 0;
    hri_font_b_ = false;
  }

  bool apply_gs(unsigned char code, const Body& p) {
    const unsigned n = p.u8(0);
    switch (code) {
      case '!':
        if (n & 0x88) {
          pass_over(3, "GS ! with a size out of range");
          return true;
        }
        style_.width = static_cast<int>((n >> 4) & 7) + 1;
        style_.height = static_cast<int>(n & 7) + 1;
        return true;
      case 'B':
        style_.reverse = (n & 1) != 0;
        return true;
      case 'V': {
        const unsigned m = n;
        if (m == 0 || m == 1 || m == '0' || m == '1') {
          add_event(Cut{m % 48 == 1, 0});
          return true;
        }
        if (p.size() == 2) {
          add_event(Cut{m % 2 == 0, static_cast<int>(p.u8(1))});
          return true;
        }
        pass_over(3, "GS V with m out of range");
        return true;
      }
      case 'L':
        // Only at the start of a line, as the printer takes it.
        if (buffer_.empty()) left_ = std::min(hdots(p.u16(0)), paper_);
        return true;
      case 'W':
        if (buffer_.empty()) width_ = hdots(p.u16(0));
        return true;
      case 'P':
        h_unit_ = p.u8(0);
        v_unit_ = p.u8(1);
        return true;
      case 'h':
        if (n >= 1) barcode_height_ = static_cast<int>(n);
        return true;
      case 'w':
        if (n >= 1 && n <= 6) barcode_module_ = static_cast<int>(n);
        return true;
      case 'H':
        hri_ = static_cast<int>(n % 48 <= 3 ? n % 48 : 0);
        return true;
      case 'f':
        hri_font_b_ = n % 48 == 1;
        return true;
      case 'Z':
        two_d_ = static_cast<int>(n);
        return true;
      case 'k':
        return barcode(p);
      case 'v':
        return raster(p);
      case '(':
        if (p.u8(0) == 'k') return symbol(Body{p.from(3)});
        if (p.u8(0) == 'L') return graphics(Body{p.from(3)});
        return false;
      case '8':
        if (p.u8(0) == 'L') return graphics(Body{p.from(5)});
        return false;
      case '*':  // GS * x y d1..dk: x * 8 dots across, y * 8 down, in columns
        downloaded_ = Stored{static_cast<int>(p.u8(0)) * 8, static_cast<int>(p.u8(1)) * 8, true,
                             std::string(p.from(2))};
        return true;
      case '/': {  // GS / m: 1 doubles width, 2 height
        if (!downloaded_) {
          pass_over(3, "GS /, no downloaded bit image defined in this job");
          return true;
        }
        const unsigned m = n % 48;
        print_stored(*downloaded_, (m & 1) ? 2 : 1, (m & 2) ? 2 : 1, "downloaded bit image");
        return true;
      }
      default:
        return false;
    }
  }

  bool apply_fs(unsigned char code, const Body& p) {
    if (code == '.') return true;  // Kanji mode off: this printer is never in it
    if (code == 'q') {             // FS q n [xL xH yL yH d1..dk]...: logos 1 to n, in columns
      nv_logos_.clear();
      std::size_t at = 1;
      for (unsigned i = 0; i < p.u8(0); ++i) {
        const int x = static_cast<int>(p.u16(at)) * 8, y = static_cast<int>(p.u16(at + 2)) * 8;
        const std::size_t k = static_cast<std::size_t>(x) * static_cast<std::size_t>(y) / 8;
        nv_logos_.push_back(Stored{x, y, true, std::string(p.from(at + 4).substr(0, k))});
        at += 4 + k;
      }
      return true;
    }
    if (code == 'p') {  // FS p n m: prints logo n; m 1 doubles width, 2 height
      const unsigned n = p.u8(0), m = p.u8(1) % 48;
      if (n < 1 || n > nv_logos_.size()) {
        pass_over(4, "FS p, NV logo " + std::to_string(n) + " was not defined in this job");
        return true;
      }
      print_stored(nv_logos_[n - 1], (m & 1) ? 2 : 1, (m & 2) ? 2 : 1, "NV logo " + std::to_string(n));
      return true;
    }
    return false;
  }

  void add_dots(Result<DotBlock> block, std::string what, int gap) {
    if (!block) {
      note("could not draw " + what + ": " + block.error());
      return;
    }
    if (!room_for_picture(static_cast<std::size_t>(block.value().width),
                          static_cast<std::size_t>(block.value().height)))
      return;
    if (!buffer_.empty()) print_line();  // a picture prints what came before it first
    Dots dots{align_, std::move(block).value(), std::move(what)};
    dots.gap = gap;
    dots.left = std::min(left_, paper_);
    dots.width = width_;
    add_event(std::move(dots));
  }

  // Draws `make` once its size is known to fit; images are checked before they take memory.
  template <class Make>
  void add_image(std::size_t width, std::size_t height, Make make, const std::string& what) {
    if (events_full()) {
      ++job_.dropped;
      return;
    }
    if (!room_for_picture(width, height)) return;
    if (!buffer_.empty()) print_line();
    Dots dots{align_, make(), what};
    dots.gap = 0;
    dots.left = std::min(left_, paper_);
    dots.width = width_;
    add_event(std::move(dots));
  }

  void print_stored(const Stored& s, int wide, int tall, const std::string& what) {
    const std::size_t w = static_cast<std::size_t>(s.width) * wide,
                      h = static_cast<std::size_t>(s.height) * tall;
    add_image(
        w, h,
        [&] {
          return s.columns ? from_columns(s.data, s.width, s.height, wide, tall)
                           : from_rows(s.data, s.width, s.height, wide, tall);
        },
        what + " " + std::to_string(w) + "x" + std::to_string(h) + " dots");
  }

  // ESC * m nL nH d1..dk: a strip of n columns set into the line. In the 8-dot
  // modes each bit is 3 dots high; the single-density modes double each column.
  bool bit_image(const Body& p) {
    const unsigned m = p.u8(0);
    if (m != 0 && m != 1 && m != 32 && m != 33) return false;
    const int columns = static_cast<int>(p.u16(1));
    const int wide = (m == 0 || m == 32) ? 2 : 1, tall = m < 32 ? 3 : 1;
    const int bits = m < 32 ? 8 : 24;
    if (line_full()) return true;
    if (!room_for_picture(static_cast<std::size_t>(columns) * wide, static_cast<std::size_t>(bits) * tall))
      return true;
    begin_line();
    Span span{style_, {}, x_, from_columns(p.from(3), columns, bits, wide, tall)};
    x_ += span.image.width;
    buffer_.push_back(std::move(span));
    jumped_ = true;  // text after it starts a span of its own
    ++buffer_bytes_;
    return true;
  }

  // GS v 0 m xL xH yL yH: x bytes of 8 dots across, y rows; m doubles width (1) and height (2).
  bool raster(const Body& p) {
    if (p.u8(0) != 0 && p.u8(0) != '0') return false;
    const unsigned m = p.u8(1) % 48;
    const int wide = (m & 1) ? 2 : 1, tall = (m & 2) ? 2 : 1;
    const int width = static_cast<int>(p.u16(2)) * 8, rows = static_cast<int>(p.u16(4));
    add_image(
        static_cast<std::size_t>(width) * wide, static_cast<std::size_t>(rows) * tall,
        [&] { return from_rows(p.from(6), width, rows, wide, tall); },
        "raster image " + std::to_string(width * wide) + "x" + std::to_string(rows * tall) + " dots");
    return true;
  }

  // GS ( L and GS 8 L, from m: graphics to the print buffer (fn 112 raster,
  // 113 columns) printed by fn 50, and key-code logos (fn 67, 68 NV; 83, 84
  // download) printed by fn 69 and 85. Only monochrome data is drawn.
  bool graphics(const Body& p) {
    if (p.u8(0) != 48) return false;
    const unsigned fn = p.u8(1);
    auto scale = [](unsigned s) { return s == 2 || s == 50 ? 2 : 1; };
    switch (fn) {
      case 112:
      case 113: {  // 48 fn a bx by c xL xH yL yH d1..dk
        if (p.u8(2) != 48 && p.u8(2) != 52) return false;
        graphics_ = Stored{static_cast<int>(p.u16(6)), static_cast<int>(p.u16(8)), fn == 113,
                           std::string(p.from(10))};
        graphics_scale_ = {scale(p.u8(3)), scale(p.u8(4))};
        return true;
      }
      case 2:
      case 50:
        if (!graphics_) {
          pass_over(at_size(), "GS ( L, no graphics in the print buffer");
          return true;
        }
        print_stored(*graphics_, graphics_scale_.first, graphics_scale_.second, "graphics");
        graphics_.reset();
        return true;
      case 67:
      case 68:
      case 83:
      case 84: {  // 48 fn a kc1 kc2 b xL xH yL yH [c d1..dk]...: the first colour is drawn
        const bool columns = fn == 68 || fn == 84;
        Stored s{static_cast<int>(p.u16(6)), static_cast<int>(p.u16(8)), columns, std::string(p.from(11))};
        logos_[{fn >= 83, p.u8(3), p.u8(4)}] = std::move(s);
        return true;
      }
      case 69:
      case 85: {  // 48 fn kc1 kc2 x y
        const auto found = logos_.find({fn == 85, p.u8(2), p.u8(3)});
        if (found == logos_.end()) {
          pass_over(at_size(), "GS ( L, key code \"" + std::string(1, static_cast<char>(p.u8(2))) +
                                   std::string(1, static_cast<char>(p.u8(3))) +
                                   "\" was not defined in this job");
          return true;
        }
        const std::string key{static_cast<char>(p.u8(2)), static_cast<char>(p.u8(3))};
        print_stored(found->second, scale(p.u8(4)), scale(p.u8(5)),
                     "logo \"" + decode_utf8_lossy(key) + "\"");
        return true;
      }
      default:
        return false;
    }
  }

  // The size of the command at the cursor, once known to be whole.
  std::size_t at_size() const { return command_size(byte(0), byte(1)).value_or(2); }

  // GS ( k, from cn: QR codes (cn 49) and PDF417 (cn 48).
  bool symbol(const Body& p) {
    const unsigned cn = p.u8(0), fn = p.u8(1);
    if (cn == 49) {
      switch (fn) {
        case 65:  // model: model 2 is what is drawn
          return true;
        case 67:
          if (p.u8(2) >= 1 && p.u8(2) <= 16) qr_module_ = static_cast<int>(p.u8(2));
          return true;
        case 69:
          if (p.u8(2) >= 48 && p.u8(2) <= 51) qr_level_ = "LMQH"[p.u8(2) - 48];
          return true;
        case 80:
          qr_data_ = std::string(p.from(3));
          return true;
        case 81:
          if (events_full()) return true;
          add_dots(qr_symbol(qr_data_, qr_module_, qr_level_), "QR code: " + decode_utf8_lossy(qr_data_), 6);
          return true;
        default:
          return false;
      }
    }
    if (cn == 48) {
      switch (fn) {
        case 65:
          pdf_columns_ = static_cast<int>(std::min(p.u8(2), 30u));
          return true;
        case 66:
          pdf_rows_ = p.u8(2) >= 3 && p.u8(2) <= 90 ? static_cast<int>(p.u8(2)) : 0;
          return true;
        case 67:
          if (p.u8(2) >= 2 && p.u8(2) <= 8) pdf_module_ = static_cast<int>(p.u8(2));
          return true;
        case 68:
          if (p.u8(2) >= 2 && p.u8(2) <= 8) pdf_row_height_ = static_cast<int>(p.u8(2));
          return true;
        case 69:
          pdf_level_ = p.u8(2) == 48 && p.u8(3) >= 48 && p.u8(3) <= 56 ? static_cast<int>(p.u8(3)) - 48 : -1;
          return true;
        case 70:
          return true;
        case 80:
          pdf_data_ = std::string(p.from(3));
          return true;
        case 81:
          if (events_full()) return true;
          add_dots(
              pdf417_symbol(pdf_data_, pdf_columns_, pdf_rows_, pdf_module_, pdf_row_height_, pdf_level_),
              "PDF417: " + decode_utf8_lossy(pdf_data_), 6);
          return true;
        default:
          return false;
      }
    }
    return false;
  }

  // ESC Z m n k dL dH d1..dk: the older QR command (after GS Z 2, the default),
  // n the error level as L, M, Q, H or 0 to 3, k the module size.
  bool old_qr(const Body& p) {
    if (two_d_ != 2) return false;
    const unsigned n = p.u8(1), k = p.u8(2);
    char level = 'L';
    if (n == 'L' || n == 'M' || n == 'Q' || n == 'H') level = static_cast<char>(n);
    if (n <= 3) level = "LMQH"[n];
    const std::string data(p.from(5));
    if (events_full()) return true;
    add_dots(qr_symbol(data, k >= 1 && k <= 16 ? static_cast<int>(k) : 3, level),
             "QR code: " + decode_utf8_lossy(data), 6);
    return true;
  }

  bool barcode(const Body& p) {
    const unsigned m = p.u8(0);
    const std::string_view data = m <= 6 ? p.bytes.substr(1, p.size() - 2) : p.from(2);
    std::optional<BarcodeKind> kind;
    switch (m) {
      case 0:
      case 65:
        kind = BarcodeKind::upc_a;
        break;
      case 1:
      case 66:
        kind = BarcodeKind::upc_e;
        break;
      case 2:
      case 67:
        kind = BarcodeKind::ean13;
        break;
      case 3:
      case 68:
        kind = BarcodeKind::ean8;
        break;
      case 4:
      case 69:
        kind = BarcodeKind::code39;
        break;
      case 5:
      case 70:
        kind = BarcodeKind::itf;
        break;
      case 6:
      case 71:
        kind = BarcodeKind::codabar;
        break;
      case 72:
        kind = BarcodeKind::code93;
        break;
      case 73:
        kind = BarcodeKind::code128;
        break;
      case 74:
        kind = BarcodeKind::gs1_128;
        break;
      default:
        return false;
    }
    if (events_full()) return true;
    const std::string what =
        std::string(barcode_name(*kind)) + " " + decode_utf8_lossy(barcode_text(*kind, data));
    Result<DotBlock> block = barcode_symbol(*kind, data, barcode_module_, barcode_height_);
    if (!block) {
      note("could not draw " + what + ": " + block.error());
      return true;
    }
    const int bars = block.value().width;
    const std::string text = barcode_text(*kind, data);
    if (hri_ & 1) hri_line(text, bars);
    add_dots(std::move(block), what, hri_ & 2 ? 0 : 6);
    if (hri_ & 2) hri_line(text, bars);
    return true;
  }

  // The human-readable text of a barcode, centred on its bars.
  void hri_line(const std::string& text, int bars) {
    if (!buffer_.empty()) print_line();
    if (!room_for_line()) return;
    Style style;
    style.font_b = hri_font_b_;
    Line line = empty_line(default_line_spacing, false);
    const int used = static_cast<int>(text.size()) * advance(style);
    line.spans.push_back(
        Span{style, decode_utf8_lossy(text), align_ == Align::left ? std::max(0, (bars - used) / 2) : 0, {}});
    add_event(std::move(line));
  }

  void step() {
    const unsigned char b = byte(0);
    switch (b) {
      case '\n':
        print_line();
        ++at_;
        return;
      case '\r':  // pages often send CR LF; the line feed alone prints
        ++at_;
        return;
      case '\t': {
        // To the next tab stop; past the last stop, or the print area, it does nothing.
        const auto stop = std::upper_bound(tabs_.begin(), tabs_.end(), x_);
        if (stop != tabs_.end()) move_to(*stop);
        ++at_;
        return;
      }
      case ESC:
      case GS:
      case FS:
      case DLE:
        command(b);
        return;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7f) {
      // A run of one control byte is one note, so a flood of them costs little.
      std::size_t run = 1;
      while (run < left() && byte(run) == b) ++run;
      if (run == 1) {
        pass_over(1, "control byte");
      } else {
        note("passed over " + std::to_string(run) + " control bytes (" + hex(in_.substr(at_, 1)) + ")");
        at_ += run;
      }
      return;
    }
    add_text(b);
    ++at_;
  }

  std::string_view in_;
  const CharTable default_table_;
  CharTable table_;
  const int paper_;
  std::size_t at_ = 0;
  Job job_;
  Style style_;
  bool emphasized_ = false, double_strike_ = false;
  int intl_ = 0;
  Align align_ = Align::left;
  // Settings a line keeps from when it began.
  Align line_align_ = Align::left;
  int line_left_ = 0;
  bool line_upside_ = false;
  int left_ = 0, width_ = 0;  // GS L, GS W in dots
  bool upside_down_ = false;
  int spacing_ = default_line_spacing;
  bool spacing_set_ = false;
  std::vector<int> tabs_ = default_tabs();  // in dots, rising
  unsigned h_unit_ = 0, v_unit_ = 0;        // GS P; 0 is one dot
  std::vector<Span> buffer_;                // raw bytes, checked as UTF-8 when printed
  std::size_t buffer_bytes_ = 0;            // in the buffer's spans
  int x_ = 0;                               // the print position in the line, in dots
  bool jumped_ = false;                     // moved since the last character: a new span
  bool line_cut_noted_ = false;
  std::size_t lines_ = 0;
  bool paper_out_noted_ = false;
  int qr_module_ = 3;
  char qr_level_ = 'L';
  std::string qr_data_;
  int two_d_ = 2;  // GS Z: the symbol ESC Z prints
  int pdf_columns_ = 0, pdf_rows_ = 0, pdf_module_ = 3, pdf_row_height_ = 3, pdf_level_ = -1;
  std::string pdf_data_;
  int barcode_height_ = 162;
  int barcode_module_ = 3;
  int hri_ = 0;  // 1 above, 2 below, 3 both
  bool hri_font_b_ = false;
  std::optional<Stored> graphics_;  // GS ( L fn 112, 113
  std::pair<int, int> graphics_scale_{1, 1};
  std::map<std::tuple<bool, unsigned, unsigned>, Stored> logos_;  // by download?, kc1, kc2
  std::vector<Stored> nv_logos_;                                  // FS q
  std::optional<Stored> downloaded_;                              // GS *
  std::size_t rows_held_ = 0;                                     // by the job's pictures
};

template <class T>
std::size_t count(const Job& job) {
  std::size_t n = 0;
  for (const Event& e : job.events) n += std::holds_alternative<T>(e) ? 1 : 0;
  return n;
}

}  // namespace

int cell_width(const Style& style) { return style.font_b ? 9 : 12; }
int cell_height(const Style& style) { return style.font_b ? 17 : 24; }
int advance(const Style& style) { return (cell_width(style) + style.spacing) * style.width; }

std::string Line::text() const {
  // A span that starts past the end of the one before it is set off by
  // spaces, a column for each 12 dots between them.
  std::string out;
  int end = 0;
  for (const Span& s : spans) {
    if (!s.image.dots.empty()) {
      end = std::max(end, s.x + s.image.width);
      continue;
    }
    if (s.x > end) out.append(static_cast<std::size_t>((s.x - end + 6) / 12), ' ');
    out += s.text;
    int characters = 0;
    for (char c : s.text) characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
    end = std::max(end, s.x) + characters * advance(s.style);
  }
  return out;
}

bool DotBudget::take(std::size_t dots) {
  std::size_t held = held_.load();
  do {
    if (dots > limit_ || held > limit_ - dots) return false;
  } while (!held_.compare_exchange_weak(held, held + dots));
  return true;
}

DotHold& DotHold::operator=(DotHold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    dots_ = other.dots_;
    other.dots_ = 0;
  }
  return *this;
}

bool DotHold::take(std::size_t dots) {
  if (budget_ && !budget_->take(dots)) return false;
  dots_ += dots;
  return true;
}

void DotHold::release() {
  if (budget_ && dots_ > 0) budget_->give_back(dots_);
  dots_ = 0;
}

std::size_t Job::lines() const {
  std::size_t n = 0;
  for (const Event& e : events) {
    if (const Line* l = std::get_if<Line>(&e); l && !l->spans.empty()) ++n;
  }
  return n;
}
std::size_t Job::cuts() const { return count<Cut>(*this); }
std::size_t Job::pulses() const { return count<DrawerPulse>(*this); }
std::size_t Job::notes() const { return count<Note>(*this); }
bool Job::on_paper() const { return count<Line>(*this) + cuts() + count<Dots>(*this) > 0; }

Job decode_escpos(std::string_view bytes, CharTable table, int paper_dots, DotBudget* budget) {
  return Decoder(bytes, table, paper_dots, budget).run();
}

std::string transcript(const Job& job) {
  std::string out;
  for (std::size_t i = 0; i < job.events.size(); ++i) {
    if (out.size() >= max_transcript_bytes) {
      out +=
          "[transcript cut short: " + std::to_string(job.events.size() - i) + " more events not written]\n";
      break;
    }
    const Event& e = job.events[i];
    if (const auto* line = std::get_if<Line>(&e)) {
      const std::string text = line->text();
      out += text;
      if (text.empty()) {
        // A line of bit images alone says what it holds.
        for (const Span& s : line->spans)
          if (!s.image.dots.empty())
            out += "[bit image " + std::to_string(s.image.width) + "x" + std::to_string(s.image.height) +
                   " dots]";
      }
    } else if (const auto* cut = std::get_if<Cut>(&e)) {
      out += cut->partial ? "[partial cut" : "[full cut";
      if (cut->feed_dots > 0) out += " after feeding " + std::to_string(cut->feed_dots) + " dots";
      out += "]";
    } else if (const auto* pulse = std::get_if<DrawerPulse>(&e)) {
      out += "[drawer pulse: pin " + std::to_string(pulse->pin) + ", on " + std::to_string(pulse->on_ms) +
             " ms, off " + std::to_string(pulse->off_ms) + " ms]";
    } else if (const auto* dots = std::get_if<Dots>(&e)) {
      out += "[" + dots->what + "]";
    } else {
      out += "[" + std::get<Note>(e).text + "]";
    }
    out += "\n";
  }
  return out;
}

std::string summary(const Job& job) {
  const std::size_t lines = job.lines();
  std::string out =
      std::to_string(job.bytes) + " bytes, " + std::to_string(lines) + (lines == 1 ? " line, " : " lines, ");
  const std::size_t cuts = job.cuts();
  if (cuts == 0) {
    out += "no cut";
  } else if (cuts == 1) {
    for (const Event& e : job.events) {
      if (const auto* cut = std::get_if<Cut>(&e)) out += cut->partial ? "partial cut" : "full cut";
    }
  } else {
    out += std::to_string(cuts) + " cuts";
  }
  const std::size_t pulses = job.pulses();
  if (pulses == 0) {
    out += ", no drawer pulse";
  } else {
    for (const Event& e : job.events) {
      if (const auto* p = std::get_if<DrawerPulse>(&e)) {
        out += ", drawer pulse (pin " + std::to_string(p->pin) + ", " + std::to_string(p->on_ms) + " ms)";
        break;
      }
    }
    if (pulses > 1) out += " x" + std::to_string(pulses);
  }
  if (const std::size_t notes = job.notes()) out += ", " + std::to_string(notes) + " passed over";
  if (job.dropped > 0) out += ", " + std::to_string(job.dropped) + " dropped";
  return out;
}

}  // namespace kestro::vprinter
