#include <fstream>
#include <iterator>

#include "platform/neighbours.hpp"

namespace kestro::platform {

std::vector<Neighbour> ipv4_neighbours() {
  // Linux's table of the caller's own network namespace; other systems have no such file.
  std::ifstream in("/proc/net/arp", std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_proc_net_arp(text);
}

}  // namespace kestro::platform
