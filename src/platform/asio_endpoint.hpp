// A parsed address as an asio endpoint: one conversion for the scan and the
// virtual printer.
#pragma once

#include <algorithm>
#include <asio/ip/tcp.hpp>

#include "platform/net.hpp"

namespace kestro::platform {

inline asio::ip::tcp::endpoint to_endpoint(const SocketAddress& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return {asio::ip::address_v6(b), a.port};
  }
  const asio::ip::address_v4::bytes_type b{a.ip[0], a.ip[1], a.ip[2], a.ip[3]};
  return {asio::ip::address_v4(b), a.port};
}

}  // namespace kestro::platform
