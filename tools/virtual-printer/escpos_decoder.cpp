#include "escpos_decoder.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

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
// Raster images past this many dots in one job (twice an 80 mm roll's width by
// 32000 rows is far past it) would take memory for paper the picture cannot show.
constexpr std::size_t max_raster_dots = std::size_t{576} * 2 * 32000;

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

std::string command_name(unsigned char prefix, unsigned char code) {
  std::string name = prefix == ESC ? "ESC" : prefix == GS ? "GS" : prefix == FS ? "FS" : "DLE";
  char buf[8];
  if (code > 0x20 && code < 0x7f)
    std::snprintf(buf, sizeof buf, " %c", code);
  else
    std::snprintf(buf, sizeof buf, " 0x%02x", code);
  return name + buf;
}

// Commands that are understood well enough to be skipped whole, with their
// fixed number of parameter bytes. Not drawn; the job's transcript notes them.
struct Known {
  unsigned char prefix, code;
  int params;
  const char* what;
};
constexpr Known known_commands[] = {
    {ESC, ' ', 1, "right-side character spacing"},
    {ESC, '$', 2, "absolute print position"},
    {ESC, '%', 1, "user-defined characters on/off"},
    {ESC, '-', 1, "underline"},
    {ESC, '2', 0, "default line spacing"},
    {ESC, '3', 1, "line spacing"},
    {ESC, '=', 1, "select peripheral device"},
    {ESC, '?', 1, "cancel user-defined character"},
    {ESC, 'G', 1, "double-strike"},
    {ESC, 'J', 1, "feed by dots"},
    {ESC, 'L', 0, "page mode"},
    {ESC, 'M', 1, "character font"},
    {ESC, 'R', 1, "international character set"},
    {ESC, 'S', 0, "standard mode"},
    {ESC, 'T', 1, "page mode print direction"},
    {ESC, 'U', 1, "unidirectional printing"},
    {ESC, 'V', 1, "90 degree rotation"},
    {ESC, 'W', 8, "page mode print area"},
    {ESC, '\\', 2, "relative print position"},
    {ESC, 'c', 2, "paper sensor or panel buttons"},
    {ESC, 'e', 1, "reverse feed"},
    {ESC, 'r', 1, "print colour"},
    {ESC, '{', 1, "upside-down printing"},
    {GS, '$', 2, "page mode vertical position"},
    {GS, '/', 1, "print downloaded bit image"},
    {GS, ':', 0, "macro definition"},
    {GS, 'B', 1, "white/black reverse printing"},
    {GS, 'I', 1, "printer ID request"},
    {GS, 'L', 2, "left margin"},
    {GS, 'P', 2, "motion units"},
    {GS, 'T', 1, "print position to line start"},
    {GS, 'W', 2, "print area width"},
    {GS, '\\', 2, "page mode relative vertical position"},
    {GS, '^', 3, "run macro"},
    {GS, 'a', 1, "automatic status back (never answered)"},
    {GS, 'b', 1, "smoothing"},
    {GS, 'f', 1, "barcode text font"},
    {GS, 'r', 1, "status request"},
    {FS, '!', 1, "Kanji print mode"},
    {FS, '&', 0, "Kanji mode on"},
    {FS, '-', 1, "Kanji underline"},
    {FS, '.', 0, "Kanji mode off"},
    {FS, 'C', 1, "Kanji code system"},
    {FS, 'S', 2, "Kanji spacing"},
    {FS, 'W', 1, "Kanji quadruple size"},
    {FS, 'p', 2, "print NV bit image"},
    {DLE, 0x04, 1, "real-time status request"},
    {DLE, 0x05, 1, "real-time request to the printer"},
    {DLE, 0x14, 3, "real-time command"},
};

const Known* find_known(unsigned char prefix, unsigned char code) {
  for (const Known& k : known_commands) {
    if (k.prefix == prefix && k.code == code) return &k;
  }
  return nullptr;
}

class Decoder {
 public:
  Decoder(std::string_view in, CharTable default_table)
      : in_(in), default_table_(default_table), table_(default_table) {
    job_.bytes = in.size();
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
    columns_ = 0;
    line_cut_noted_ = false;
  }

  void add_text(char c) {
    if (buffer_bytes_ >= max_line_bytes) {
      if (!line_cut_noted_)
        note("line longer than " + std::to_string(max_line_bytes) + " bytes; the rest of it is dropped");
      line_cut_noted_ = true;
      return;
    }
    if (buffer_.empty()) line_align_ = align_;
    if (buffer_.empty() || !(buffer_.back().style == style_)) buffer_.push_back(Span{style_, {}});
    // Through a table each byte is one character now; in UTF-8 mode the bytes
    // wait until the line prints, since one character may take several.
    if (table_)
      append_in_table(buffer_.back().text, static_cast<unsigned char>(c), *table_);
    else
      buffer_.back().text.push_back(c);
    ++buffer_bytes_;
    // Columns taken, one per character (not per continuation byte) times its width.
    if (table_ || (static_cast<unsigned char>(c) & 0xc0) != 0x80)
      columns_ += static_cast<std::size_t>(style_.width);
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

  void print_line() {
    if (!room_for_line()) {
      clear_buffer();
      return;
    }
    Line line{buffer_.empty() ? align_ : line_align_, {}};
    for (Span& s : buffer_) line.spans.push_back(Span{s.style, decode_utf8_lossy(s.text)});
    clear_buffer();
    add_event(std::move(line));
  }

  void feed_lines(int n) {
    for (int i = 0; i < n && room_for_line(); ++i) add_event(Line{align_, {}});
  }

  // Skips a command of `size` bytes in all, or notes that the job ended inside it.
  bool take(std::size_t size, unsigned char prefix, unsigned char code) {
    if (left() < size) {
      incomplete(command_name(prefix, code));
      return false;
    }
    return true;
  }

  void pass_over(std::size_t size, const std::string& what) {
    note("passed over " + what + " (" + hex(in_.substr(at_, size)) + ")");
    at_ += size;
  }

  // Lengths of the variable-sized commands, counted from the prefix; nullopt
  // when the header itself runs past the end.
  std::optional<std::size_t> variable_size(unsigned char prefix, unsigned char code) const {
    auto need = [this](std::size_t n) { return left() >= n; };
    auto u16 = [this](std::size_t o) { return std::size_t{byte(o)} + 256 * std::size_t{byte(o + 1)}; };
    if (prefix == ESC && code == '*') {  // ESC * m nL nH d1..dk
      if (!need(5)) return std::nullopt;
      const std::size_t dots = u16(3);
      return 5 + dots * (byte(2) == 0 || byte(2) == 1 ? 1 : 3);
    }
    if (prefix == ESC && code == 'D') {  // ESC D n1 ... NUL, at most 32 positions
      for (std::size_t i = 2; i < left(); ++i) {
        if (byte(i) == 0) return i + 1;
        if (i == 2 + 31) return i + 1;
      }
      return std::nullopt;
    }
    if ((prefix == GS || prefix == FS) && code == '(') {  // GS ( fn pL pH d1..dk
      if (!need(5)) return std::nullopt;
      return 5 + u16(3);
    }
    if (prefix == GS && code == 'v') {  // GS v 0 m xL xH yL yH d1..dk
      if (!need(8)) return std::nullopt;
      return 8 + u16(4) * u16(6);
    }
    if (prefix == GS && code == '*') {  // GS * x y d1..d(x*y*8)
      if (!need(4)) return std::nullopt;
      return 4 + std::size_t{byte(2)} * byte(3) * 8;
    }
    if (prefix == GS && code == '8') {  // GS 8 L p1 p2 p3 p4 ...
      if (!need(7)) return std::nullopt;
      const std::size_t n =
          byte(3) + (std::size_t{byte(4)} << 8) + (std::size_t{byte(5)} << 16) + (std::size_t{byte(6)} << 24);
      return 7 + n;
    }
    if (prefix == GS && code == 'k') {  // GS k m d1..dk NUL (m <= 6) or GS k m n d1..dn
      if (!need(3)) return std::nullopt;
      const unsigned m = byte(2);
      if (m <= 6) {
        for (std::size_t i = 3; i < left(); ++i) {
          if (byte(i) == 0) return i + 1;
        }
        return std::nullopt;
      }
      if (!need(4)) return std::nullopt;
      return 4 + std::size_t{byte(3)};
    }
    return 0;  // not a variable-sized command
  }

  static const char* variable_what(unsigned char prefix, unsigned char code) {
    if (prefix == ESC && code == '*') return "bit image";
    if (prefix == ESC && code == 'D') return "tab positions";
    if (code == '(') return "extended command";
    if (code == 'v') return "raster image";
    if (code == '*') return "downloaded bit image definition";
    if (code == '8') return "graphics data";
    return "barcode";
  }

  void incomplete(const std::string& name) {
    note("incomplete " + name + " at the end of the job (" + hex(in_.substr(at_)) + ")");
    at_ = in_.size();
  }

  void command(unsigned char prefix) {
    if (left() < 2) {
      incomplete(prefix == ESC ? "ESC" : prefix == GS ? "GS" : prefix == FS ? "FS" : "DLE");
      return;
    }
    const unsigned char code = byte(1);
    // Named only for a note: most commands need no name, and a job may hold millions.
    auto name = [prefix, code] { return command_name(prefix, code); };

    auto param = [&](int count) {  // true when `count` parameter bytes follow
      return take(2 + static_cast<std::size_t>(count), prefix, code);
    };

    if (prefix == ESC) {
      switch (code) {
        case '@':
          if (!buffer_.empty()) note("ESC @ cleared unprinted text \"" + buffer_text() + "\"");
          clear_buffer();
          style_ = Style{};
          align_ = Align::left;
          table_ = default_table_;
          at_ += 2;
          return;
        case 't': {
          if (!param(1)) return;
          if (const auto table = escpos_table(byte(2))) {
            table_ = table;
            at_ += 3;
          } else {
            pass_over(3, name() + ", a character code table this printer does not have");
          }
          return;
        }
        case 'a': {
          if (!param(1)) return;
          const unsigned n = byte(2);
          if (n <= 2 || (n >= '0' && n <= '2')) {
            align_ = static_cast<Align>(n % 48);
            if (buffer_.empty()) line_align_ = align_;
            at_ += 3;
          } else {
            pass_over(3, name() + " with n out of range");
          }
          return;
        }
        case 'E':
          if (!param(1)) return;
          style_.bold = (byte(2) & 1) != 0;
          at_ += 3;
          return;
        case '!': {  // print mode: emphasis, double height, double width
          if (!param(1)) return;
          const unsigned n = byte(2);
          style_.bold = (n & 0x08) != 0;
          style_.height = (n & 0x10) ? 2 : 1;
          style_.width = (n & 0x20) ? 2 : 1;
          at_ += 3;
          return;
        }
        case 'd': {
          if (!param(1)) return;
          int n = byte(2);
          at_ += 3;
          if (!buffer_.empty()) {
            print_line();
            n = n > 0 ? n - 1 : 0;
          }
          feed_lines(n);
          return;
        }
        case 'p': {
          if (!param(3)) return;
          const unsigned m = byte(2);
          if (m == 0 || m == 1 || m == '0' || m == '1') {
            add_event(DrawerPulse{m % 48 == 0 ? 2 : 5, byte(3) * 2, byte(4) * 2});
            at_ += 5;
          } else {
            pass_over(5, name() + " with m out of range");
          }
          return;
        }
        case 'i':
        case 'm':
          add_event(Cut{code == 'm', 0});
          at_ += 2;
          return;
        default:
          break;
      }
    } else if (prefix == GS) {
      if (code == '!') {
        if (!param(1)) return;
        const unsigned n = byte(2);
        if (n & 0x88) {
          pass_over(3, name() + " with a size out of range");
          return;
        }
        style_.width = static_cast<int>((n >> 4) & 7) + 1;
        style_.height = static_cast<int>(n & 7) + 1;
        at_ += 3;
        return;
      }
      if (code == 'V') {
        if (!param(1)) return;
        const unsigned m = byte(2);
        if (m == 0 || m == 1 || m == '0' || m == '1') {
          add_event(Cut{m % 48 == 1, 0});
          at_ += 3;
          return;
        }
        if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) {
          if (!param(2)) return;
          add_event(Cut{m % 2 == 0, byte(3)});
          at_ += 4;
          return;
        }
        pass_over(3, name() + " with m out of range");
        return;
      }
    }

    if (prefix == GS && (code == 'h' || code == 'w' || code == 'H')) {
      if (!param(1)) return;
      const int n = byte(2);
      if (code == 'h' && n >= 1) barcode_height_ = n;
      if (code == 'w' && n >= 1 && n <= 6) barcode_module_ = n;
      if (code == 'H') barcode_text_below_ = (n & 2) != 0 || n == '2' || n == '3';
      at_ += 3;
      return;
    }
    if (prefix == GS && (code == 'k' || code == 'v' || (code == '(' && left() >= 5 && byte(2) == 'k'))) {
      const std::optional<std::size_t> size = variable_size(prefix, code);
      if (!size) {
        incomplete(name());
        return;
      }
      if (!take(*size, prefix, code)) return;
      if (symbol(code, *size)) {
        at_ += *size;
        return;
      }
    }

    if (const Known* k = find_known(prefix, code)) {
      if (!param(k->params)) return;
      pass_over(2 + static_cast<std::size_t>(k->params), name() + ", " + k->what);
      return;
    }
    const std::optional<std::size_t> size = variable_size(prefix, code);
    if (!size) {
      incomplete(name());
      return;
    }
    if (*size > 0) {
      if (!take(*size, prefix, code)) return;
      note("passed over " + name() + ", " + variable_what(prefix, code) + " (" + std::to_string(*size) +
           " bytes)");
      at_ += *size;
      return;
    }
    pass_over(2, "unknown " + name());
  }

  void add_dots(Result<DotBlock> block, std::string what) {
    if (!block) {
      note("could not draw " + what + ": " + block.error());
      return;
    }
    if (!buffer_.empty()) print_line();  // a picture prints what came before it first
    dots_held_ += block.value().dots.size();
    add_event(Dots{align_, std::move(block).value(), std::move(what)});
  }

  // QR codes, barcodes and raster images of `size` bytes at the cursor; false
  // for a form this printer does not draw, which is then passed over.
  bool symbol(unsigned char code, std::size_t size) {
    const std::string_view cmd = in_.substr(at_, size);
    auto u8 = [&](std::size_t o) { return static_cast<unsigned char>(cmd[o]); };
    if (code == '(') {  // GS ( k pL pH cn fn ...: function 49 is QR code
      if (size < 7 || u8(5) != 49) return false;
      const unsigned fn = u8(6);
      if (fn == 65) return true;  // model: model 2 is what is drawn
      if (fn == 67 && size >= 8) {
        if (u8(7) >= 1 && u8(7) <= 16) qr_module_ = u8(7);
        return true;
      }
      if (fn == 69 && size >= 8) {
        if (u8(7) >= 48 && u8(7) <= 51) qr_level_ = "LMQH"[u8(7) - 48];
        return true;
      }
      if (fn == 80 && size >= 8) {
        qr_data_ = std::string(cmd.substr(8));
        return true;
      }
      if (fn == 81) {
        add_dots(qr_symbol(qr_data_, qr_module_, qr_level_), "QR code: " + decode_utf8_lossy(qr_data_));
        return true;
      }
      return false;
    }
    if (code == 'k') {
      const unsigned m = u8(2);
      const std::string_view data = m <= 6 ? cmd.substr(3, size - 4) : cmd.substr(4);
      std::optional<BarcodeKind> kind;
      if (m == 0 || m == 65) kind = BarcodeKind::upc_a;
      if (m == 2 || m == 67) kind = BarcodeKind::ean13;
      if (m == 3 || m == 68) kind = BarcodeKind::ean8;
      if (m == 4 || m == 69) kind = BarcodeKind::code39;
      if (m == 73) kind = BarcodeKind::code128;
      if (!kind) return false;
      add_dots(barcode_symbol(*kind, data, barcode_module_, barcode_height_, barcode_text_below_),
               std::string(barcode_name(*kind)) + " " + decode_utf8_lossy(data));
      return true;
    }
    // GS v 0 m xL xH yL yH: x bytes of 8 dots across, y rows; m doubles width (1) and height (2).
    if (u8(2) != 0 && u8(2) != '0') return false;
    const unsigned m = u8(3) % 48;
    const int wide = (m & 1) ? 2 : 1, tall = (m & 2) ? 2 : 1;
    const int bytes_across = u8(4) + 256 * u8(5), rows = u8(6) + 256 * u8(7);
    DotBlock block{bytes_across * 8 * wide, rows * tall, {}};
    // Bounded per job too: many images of a few bytes each would otherwise add up.
    if (static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height) >
        max_raster_dots - std::min(dots_held_, max_raster_dots)) {
      note("passed over GS v 0, a raster image larger than the paper can show (" + std::to_string(size) +
           " bytes)");
      return true;
    }
    block.dots.resize(static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height));
    for (int y = 0; y < block.height; ++y)
      for (int x = 0; x < block.width; ++x) {
        const int sx = x / wide, sy = y / tall;
        const unsigned b = u8(8 + static_cast<std::size_t>(sy) * bytes_across + sx / 8);
        block.dots[static_cast<std::size_t>(y) * block.width + x] = (b >> (7 - sx % 8)) & 1;
      }
    add_dots(std::move(block), "raster image " + std::to_string(bytes_across * 8 * wide) + "x" +
                                   std::to_string(rows * tall) + " dots");
    return true;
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
        // To the next stop of every 8 columns; a wide space can step past it.
        const std::size_t stop = (columns_ / 8 + 1) * 8;
        const std::size_t before = buffer_bytes_;
        while (columns_ < stop && buffer_bytes_ < max_line_bytes) add_text(' ');
        if (buffer_bytes_ == before) add_text(' ');  // notes the full line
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
    add_text(static_cast<char>(b));
    ++at_;
  }

  std::string_view in_;
  const CharTable default_table_;
  CharTable table_;
  std::size_t at_ = 0;
  Job job_;
  Style style_;
  Align align_ = Align::left;
  Align line_align_ = Align::left;  // the alignment in force when the line began
  std::vector<Span> buffer_;        // raw bytes, checked as UTF-8 when printed
  std::size_t buffer_bytes_ = 0;    // in the buffer's spans
  std::size_t columns_ = 0;         // taken by the buffer's characters
  bool line_cut_noted_ = false;
  std::size_t lines_ = 0;
  bool paper_out_noted_ = false;
  int qr_module_ = 3;
  char qr_level_ = 'L';
  std::string qr_data_;
  int barcode_height_ = 162;
  int barcode_module_ = 3;
  bool barcode_text_below_ = false;
  std::size_t dots_held_ = 0;  // by the job's pictures
};

template <class T>
std::size_t count(const Job& job) {
  std::size_t n = 0;
  for (const Event& e : job.events) n += std::holds_alternative<T>(e) ? 1 : 0;
  return n;
}

}  // namespace

std::string Line::text() const {
  std::string out;
  for (const Span& s : spans) out += s.text;
  return out;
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

Job decode_escpos(std::string_view bytes, CharTable table) { return Decoder(bytes, table).run(); }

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
      out += line->text();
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
