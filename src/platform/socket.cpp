// The socket code that is the same on every system; the system calls behind it
// are in posix_net.cpp and win32_net.cpp.
#include "platform/net.hpp"
#include "platform/socket_ops.hpp"

namespace kestro::platform {
namespace {

detail::SendFn send_fn = detail::system_send;

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    s_ = o.s_;
    open_ = o.open_;
    o.open_ = false;
  }
  return *this;
}

Status send_all(const Socket& socket, std::string_view bytes, std::size_t* sent) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    int error = 0;
    const long n = send_fn(socket.handle(), p, left, &error);
    if (n < 0) {
      if (detail::send_interrupted(error)) continue;
      return make_error(os_error_text(error));
    }
    if (n == 0) return make_error("failed to write whole buffer");
    if (sent) *sent += static_cast<std::size_t>(n);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace detail {
SendFn set_send_function(SendFn fn) {
  SendFn old = send_fn;
  send_fn = fn ? fn : system_send;
  return old;
}
}  // namespace detail

}  // namespace kestro::platform
