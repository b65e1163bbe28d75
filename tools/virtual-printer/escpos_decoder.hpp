#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "char_table.hpp"
#include "symbol.hpp"

namespace kestro::vprinter {

enum class Align : std::uint8_t { left, center, right };

// Character size multipliers (GS ! n) and emphasis (ESC E n).
struct Style {
  int width = 1;   // 1 to 8
  int height = 1;  // 1 to 8
  bool bold = false;
  bool operator==(const Style&) const = default;
};

// A run of text in one style, as UTF-8 (bytes that are not UTF-8 became U+FFFD).
struct Span {
  Style style;
  std::string text;
  bool operator==(const Span&) const = default;
};

// One printed line: the print buffer as a line feed (or ESC d) printed it.
// No spans is a blank line: paper fed by one line.
struct Line {
  Align align = Align::left;
  std::vector<Span> spans;
  std::string text() const;  // the spans' texts joined
  bool operator==(const Line&) const = default;
};

// GS V: `feed_dots` is the extra feed that function B (m = 65, 66) asks for first.
struct Cut {
  bool partial = true;
  int feed_dots = 0;
  bool operator==(const Cut&) const = default;
};

// ESC p m t1 t2: a pulse on the drawer-kick connector.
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

// Dots printed as a picture: a QR code, a barcode or a raster image, with what it holds.
struct Dots {
  Align align = Align::left;
  DotBlock block;
  std::string what;  // "QR code: https://...", "EAN-13 4006381333931", "raster image 64x32"
  bool operator==(const Dots&) const = default;
};

using Event = std::variant<Line, Cut, DrawerPulse, Note, Dots>;

// Everything one connection brought, in order.
struct Job {
  std::size_t bytes = 0;
  std::vector<Event> events;  // bounded: past a limit events are only counted
  std::size_t dropped = 0;    // events past that limit; the last note says so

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
Job decode_escpos(std::string_view bytes, CharTable table = std::nullopt);

// The plain-text transcript: each printed line as its text, a blank line per
// feed, and the other events as bracketed lines such as "[partial cut]".
// Past about 1 MiB it ends with a bracketed line saying how much was left out.
std::string transcript(const Job& job);

// "241 bytes, 13 lines, partial cut, no drawer pulse" (and ", 1 passed over").
std::string summary(const Job& job);

}  // namespace kestro::vprinter
