#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net.hpp"

// What the shared platform code needs from each system's file, and gives back.
namespace kestro::platform::detail {

// Whether the socket layer is usable (Winsock started); true elsewhere.
bool sockets_ready();

// "{message} (os error {code})", the system's message trimmed of its line end.
std::string framed_os_error(std::string message, int code);

// One send() on a connected socket that never waits: bytes taken, or -1 with *error set.
long system_send(native_socket s, const char* data, std::size_t size, int* error);

// Whether a send that failed with `error` was only interrupted and is repeated.
bool send_interrupted(int error);

// Whether a send that failed with `error` found the send buffer full.
bool send_would_block(int error);

// Waits at most `limit` until `s` has room for more bytes or an error to
// report: true when it has, false when the time ran out.
Result<bool> wait_writable(native_socket s, std::chrono::milliseconds limit);

// Waits at most `limit`, or less when an error arrives on `s`.
void pause(native_socket s, std::chrono::milliseconds limit);

// Bytes of the `sent` handed to the system that the peer has not acknowledged;
// the error is the text of a reset or close that came first.
Result<std::uint64_t> unacknowledged(native_socket s, std::uint64_t sent);

}  // namespace kestro::platform::detail
