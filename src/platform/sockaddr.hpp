// The system's socket address types, filled from a SocketAddress. Only the
// platform's own files include this.
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/net.hpp"

namespace kestro::platform::detail {

// Fills `storage` with `address`; gives the length that connect() takes.
inline int fill_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  storage = {};
  if (address.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    std::memcpy(&sa->sin6_addr, address.ip.data(), 16);
    return static_cast<int>(sizeof(sockaddr_in6));
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(address.port);
  std::memcpy(&sa->sin_addr, address.ip.data(), 4);
  return static_cast<int>(sizeof(sockaddr_in));
}

}  // namespace kestro::platform::detail
