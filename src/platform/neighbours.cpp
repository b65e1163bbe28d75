/*
 * Reads the IPv4 neighbour table as ip and hardware-address pairs, writing hardware addresses in
 * one lowercase colon form. parse_proc_net_arp walks the /proc/net/arp text line by line, skips
 * the heading row and keeps Ethernet rows whose flags mark them complete. canonical_mac checks the
 * hardware field and rewrites it through format_mac. neighbour_mac reads the whole table again on
 * every call.
 */
#include "platform/neighbours.hpp"

#include <array>
#include <cstdio>

namespace kestro::platform {
namespace {

// Gives -1 for any non-hexadecimal character, which callers treat as a parse failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next blank-separated field of `line` from `at`.
std::string_view next_field(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
  return line.substr(start, at - start);
}

// ATF_COM: the entry holds a resolved address.
constexpr unsigned long complete_flag = 0x2;
// ARPHRD_ETHER
constexpr std::string_view ethernet_type = "0x1";

}  // namespace

std::string format_mac(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    if (i != 0) text += ':';
    text += pair;
  }
  return text;
}

// Pair i sits at 3i and 3i+1, with its separator at 3i+2, so separators may be mixed, as in
// "AA-bb:…".
std::optional<std::string> canonical_mac(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_digit(text[i * 3]);
    const int low = hex_digit(text[i * 3 + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    if (i != 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return format_mac(bytes.data(), bytes.size());
}

std::vector<Neighbour> parse_proc_net_arp(std::string_view text) {
  std::vector<Neighbour> table;
  bool heading = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (heading) {  // "IP address       HW type     Flags ..."
      heading = false;
      continue;
    }
    std::size_t at = 0;
    const std::string_view ip = next_field(line, at);
    const std::string_view type = next_field(line, at);
    const std::string_view flags = next_field(line, at);
    const std::string_view hardware = next_field(line, at);
    if (type != ethernet_type) continue;
    unsigned long flag_bits = 0;
    if (flags.size() < 3 || flags.substr(0, 2) != "0x") continue;
    for (const char c : flags.substr(2)) {
      const int d = hex_digit(c);
      // Flags with a non-hex digit, or growing past 0xffff, count as zero, so the row is dropped
      // as incomplete; "0x2" gives 2 and passes.
      if (d < 0 || flag_bits > 0xffff) {
        flag_bits = 0;
        break;
      }
      flag_bits = flag_bits * 16 + static_cast<unsigned long>(d);
    }
    if ((flag_bits & complete_flag) == 0) continue;
    const auto mac = canonical_mac(hardware);
    // Rows with an all-zero hardware address or an empty ip are left out.
    if (!mac || *mac == "00:00:00:00:00:00" || ip.empty()) continue;
    table.push_back({std::string(ip), *mac});
  }
  return table;
}

// The table is a temporary, so the matching address is moved out rather than copied.
std::optional<std::string> neighbour_mac(std::string_view ip) {
  for (auto& entry : ipv4_neighbours())
    if (entry.ip == ip) return std::move(entry.mac);
  return std::nullopt;
}

}  // namespace kestro::platform
