#pragma once

#include <cstddef>

#include "platform/net.hpp"

// What the shared socket code needs from each system's file.
namespace kestro::platform::detail {

// One send() on a connected socket: bytes taken, or -1 with *error set.
long system_send(native_socket s, const char* data, std::size_t size, int* error);

// Whether a send that failed with `error` was only interrupted and is repeated.
bool send_interrupted(int error);

}  // namespace kestro::platform::detail
