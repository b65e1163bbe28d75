// The ESC/POS sequences the shell sends, by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::escpos {

using namespace std::string_view_literals;

inline constexpr std::string_view initialise = "\x1b\x40"sv;       // ESC @
inline constexpr std::string_view partial_cut = "\x1d\x56\x01"sv;  // GS V 1
// ESC p 0 25 25: pulse on drawer pin 2, 50 ms on and 50 ms off.
inline constexpr std::string_view drawer_pulse = "\x1b\x70\x00\x19\x19"sv;

// ESC d n: print what is buffered and feed n lines.
inline std::string feed_lines(std::uint8_t n) { return {'\x1b', '\x64', static_cast<char>(n)}; }

enum class Align : std::uint8_t { left = 0, centre = 1, right = 2 };
// ESC a n
inline std::string align(Align a) { return {'\x1b', '\x61', static_cast<char>(a)}; }

// GS ! n: width and height as multiples of the normal size, 1 to 8 each.
inline std::string character_size(std::uint8_t width, std::uint8_t height) {
  return {'\x1d', '\x21', static_cast<char>(((width - 1) << 4) | (height - 1))};
}

// ESC E n
inline std::string bold(bool on) { return {'\x1b', '\x45', static_cast<char>(on ? 1 : 0)}; }

// GS I n: transmit printer information. For n = 66, 67 and 68 the printer
// answers '_' (0x5f), the text, and a NUL.
enum class Information : std::uint8_t { maker = 66, model = 67, serial = 68 };
inline std::string transmit_information(Information n) { return {'\x1d', '\x49', static_cast<char>(n)}; }
inline constexpr char information_header = '\x5f';

// What each job ends with: three lines fed so the text clears the cutter, then the cut.
inline const std::string& job_trailer() {
  static const std::string trailer = feed_lines(3) + std::string(partial_cut);
  return trailer;
}

}  // namespace kestro::escpos
