// Address texts: the same rules on every system.
#include "platform/net.hpp"
#include "platform/sockaddr.hpp"
#include "platform/socket_ops.hpp"

namespace kestro::platform {
namespace {

// A decimal number of at most `max_digits`, no sign, no leading zero unless it is "0".
std::optional<unsigned> parse_decimal(std::string_view s, std::size_t max_digits, unsigned max) {
  // The digit count is checked first, so v cannot overflow: three digits reach at most 999.
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  // "0" passes but "01" does not.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = s.find('.');
    // The first three parts end at a dot and the fourth is the rest of the text, so "1.2.3.4.5"
    // fails because "4.5" is parsed as one octet.
    const std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    const auto octet = parse_decimal(part, 3, 255);
    if (!octet) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*octet);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // The longest IPv6 text is 45 characters; INET6_ADDRSTRLEN counts the terminator too.
  if (text.size() >= INET6_ADDRSTRLEN || !detail::sockets_ready()) return std::nullopt;
  const std::string z(text);
  std::array<std::uint8_t, 16> ip{};
  if (::inet_pton(AF_INET6, z.c_str(), ip.data()) != 1) return std::nullopt;
  return ip;
}

std::string format_ipv6(const std::array<std::uint8_t, 16>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress a;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The closing bracket must be followed directly by a colon and more text, as in "[::1]:9100".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    const auto ip = parse_ipv6(text.substr(1, close - 1));
    if (!ip) return std::nullopt;
    a.v6 = true;
    a.ip = *ip;
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto ip = parse_ipv4(text.substr(0, colon));
    if (!ip) return std::nullopt;
    std::copy(ip->begin(), ip->end(), a.ip.begin());
    port_text = text.substr(colon + 1);
  }
  // Leading zeros in the port are accepted, as the system's own parsers do.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  a.port = static_cast<std::uint16_t>(port);

  // The canonical text drops leading zeros: "[::1]:0080" becomes "[::1]:80". IPv6 takes
  // inet_ntop's compressed form.
  if (a.v6) {
    a.canonical = "[";
    a.canonical += format_ipv6(a.ip);
    a.canonical += "]";
  } else {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i) a.canonical += '.';
      a.canonical += std::to_string(a.ip[i]);
    }
  }
  a.canonical += ':';
  a.canonical += std::to_string(a.port);
  return a;
}

}  // namespace kestro::platform
