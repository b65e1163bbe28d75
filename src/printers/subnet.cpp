#include "printers/subnet.hpp"

#include <cstdint>

#include "common/utf8.hpp"
#include "platform/system.hpp"

namespace kestro {
namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point of the well-formed sequence s[begin, end).
std::uint32_t code_point(std::string_view s, std::size_t begin, std::size_t end) {
  const auto b0 = static_cast<unsigned char>(s[begin]);
  const std::size_t len = end - begin;
  std::uint32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t i = begin + 1; i < end; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3Fu);
  return c;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t end = begin + 1;
    while (end < s.size() && is_continuation(s[end])) ++end;
    if (!is_unicode_space(code_point(s, begin, end))) break;
    begin = end;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(s[start])) --start;
    if (!is_unicode_space(code_point(s, start, end))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> subnet_of_address(std::string_view address) {
  if (!address.starts_with("192.168.") && !address.starts_with("10.") && !address.starts_with("172."))
    return std::nullopt;
  const std::size_t first = address.find('.');
  const std::size_t second = address.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The third piece runs to the next dot or to the end.
  return std::string(address.substr(0, address.find('.', second + 1)));
}

std::optional<std::string> subnet_of_addresses(const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    if (auto s = subnet_of_address(a)) return s;
  }
  return std::nullopt;
}

std::optional<std::string> parse_ipconfig_report(std::string_view output) {
  const std::string text = decode_utf8_lossy(output);
  const std::string_view all(text);
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t lf = all.find('\n', pos);
    if (lf == std::string_view::npos) lf = all.size();
    std::string_view line = all.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.find("IPv4") == std::string_view::npos && line.find("Direcci") == std::string_view::npos)
      continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    value = value.substr(0, value.find(':'));
    if (auto s = subnet_of_address(trim_unicode_space(value))) return s;
  }
  return std::nullopt;
}

std::optional<std::string> get_local_subnet() {
  if constexpr (platform::subnet_from_ipconfig) {
    const auto output = platform::run_captured("ipconfig");
    if (!output) return std::nullopt;
    return parse_ipconfig_report(*output);
  } else {
    return subnet_of_addresses(platform::ipv4_interface_addresses());
  }
}

}  // namespace kestro
