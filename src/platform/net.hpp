#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/os_error.hpp"

namespace kestro::platform {

#ifdef _WIN32
using native_socket = std::uintptr_t;
#else
using native_socket = int;
#endif

// A parsed socket address; `canonical` is a.b.c.d:port or [v6]:port.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
  std::uint16_t port = 0;
  std::string canonical;
};

// Strict parse: dotted-decimal IPv4 without leading-zero octets, or a bracketed
// IPv6 address, then ":" and a decimal port. No name is ever resolved.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The system's IPv6 text forms (RFC 4291 in, RFC 5952 out); no zone, no brackets.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);
std::string format_ipv6(const std::array<std::uint8_t, 16>& ip);

// Owns one TCP socket; closes it on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(native_socket s) : s_(s), open_(true) {}
  Socket(Socket&& o) noexcept : s_(o.s_), open_(o.open_), sent_(o.sent_) { o.open_ = false; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  void close();
  // Closes with a reset, dropping whatever is still queued, so nothing more
  // reaches the peer once a job has failed.
  void abort();
  native_socket handle() const { return s_; }
  // Bytes that send_all has handed to the system on this socket.
  std::uint64_t bytes_sent() const { return sent_; }

 private:
  friend Status send_all(Socket& socket, std::string_view bytes, std::chrono::milliseconds stall_limit,
                         std::size_t* sent);
  native_socket s_{};
  bool open_ = false;
  std::uint64_t sent_ = 0;
};

// One connect attempt, waiting at most `limit`. The error is "connection timed
// out" or os_error_text().
Result<Socket> connect_tcp(const SocketAddress& address, std::chrono::milliseconds limit);

// The text of a write that made no progress within its limit.
inline constexpr std::string_view write_timed_out_text = "write timed out";

// Sends every byte of `bytes` straight from where it lies: repeats partial and
// interrupted sends; a send that takes nothing fails with "failed to write whole buffer".
// Fails with write_timed_out_text once `stall_limit` passes in which the system
// took no byte and the peer acknowledged none: a slow reader is never cut off.
// `sent`, when given, grows by every byte the system took, also when a later send fails.
Status send_all(Socket& socket, std::string_view bytes, std::chrono::milliseconds stall_limit,
                std::size_t* sent = nullptr);

// Waits until the peer has acknowledged every byte sent on `socket`, under the
// same no-progress limit; a reset before that fails with the system's text.
// Reads nothing and sends nothing.
Status wait_acknowledged(const Socket& socket, std::chrono::milliseconds stall_limit);

// Waits at most `limit` for bytes and takes what has come, up to `size`: the
// count (0 when the peer closed), or none when nothing came in time. The error
// is os_error_text().
Result<std::optional<std::size_t>> receive_some(const Socket& socket, char* data, std::size_t size,
                                                std::chrono::milliseconds limit);

namespace detail {
// Seam for tests: one send call. Returns bytes taken, or -1 with *error set.
using SendFn = long (*)(native_socket s, const char* data, std::size_t size, int* error);
SendFn set_send_function(SendFn fn);  // returns the previous one
}  // namespace detail

}  // namespace kestro::platform
