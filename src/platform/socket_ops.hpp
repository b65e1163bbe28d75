#pragma once

#include <cstddef>
#include <string>

#include "platform/net.hpp"

// What the shared platform code needs from each system's file, and gives back.
namespace kestro::platform::detail {

// Whether the socket layer is usable (Winsock started); true elsewhere.
bool sockets_ready();

// "{message} (os error {code})", the system's message trimmed of its line end.
std::string framed_os_error(std::string message, int code);

// One send() on a connected socket: bytes taken, or -1 with *error set.
long system_send(native_socket s, const char* data, std::size_t size, int* error);

// Whether a send that failed with `error` was only interrupted and is repeated.
bool send_interrupted(int error);

}  // namespace kestro::platform::detail
