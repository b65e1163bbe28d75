// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstdint>

#include "platform/neighbours.hpp"

namespace kestro::platform {

std::vector<Neighbour> ipv4_neighbours() {
  MIB_IPNET_TABLE2* table = nullptr;
  // If the neighbour table cannot be read, the result is an empty list.
  if (GetIpNetTable2(AF_INET, &table) != NO_ERROR || table == nullptr) return {};
  std::vector<Neighbour> found;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    // Unreachable and incomplete rows hold no address yet.
    if (row.State < NlnsProbe || row.PhysicalAddressLength != 6) continue;
    const std::string mac = format_mac(row.PhysicalAddress, row.PhysicalAddressLength);
    // An all-zero hardware address is skipped.
    if (mac == "00:00:00:00:00:00") continue;
    // The address bytes are in network order, so a[0] is the first dotted part.
    const auto* a = reinterpret_cast<const std::uint8_t*>(&row.Address.Ipv4.sin_addr);
    found.push_back({std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                         std::to_string(a[3]),
                     mac});
  }
  // The table is freed after the loop because the rows are read in place.
  FreeMibTable(table);
  return found;
}

}  // namespace kestro::platform
