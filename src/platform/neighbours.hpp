#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

// One complete entry of the system's IPv4 neighbour (ARP) table.
struct Neighbour {
  std::string ip;   // dotted decimal
  std::string mac;  // as canonical_mac() writes it
  bool operator==(const Neighbour&) const = default;
};

// The table's entries that hold a hardware address, as the system has them now
// (Linux: /proc/net/arp of this network namespace; Windows: GetIpNetTable2).
// Empty when it cannot be read. Entries may be stale: an address is only known
// to be where the table says right after a connection to it.
std::vector<Neighbour> ipv4_neighbours();

// The hardware address the table holds for `ip`, if any.
std::optional<std::string> neighbour_mac(std::string_view ip);

// The rows of a /proc/net/arp text that are complete and hold a non-zero
// Ethernet address.
std::vector<Neighbour> parse_proc_net_arp(std::string_view text);

// Six bytes as "02:00:5e:10:00:21".
std::string format_mac(const std::uint8_t* bytes, std::size_t size);

// Six hexadecimal pairs split by ':' or '-', in either case, as format_mac()
// writes them; none for anything else.
std::optional<std::string> canonical_mac(std::string_view text);

}  // namespace kestro::platform
