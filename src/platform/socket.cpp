// The socket code that is the same on every system; the system calls behind it
// are in posix_net.cpp and win32_net.cpp.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/net.hpp"
#include "platform/socket_ops.hpp"

namespace kestro::platform {
namespace {

using Clock = std::chrono::steady_clock;

detail::SendFn send_fn = detail::system_send;

// While a write waits, how often the peer's acknowledgements are looked at:
// they are progress too, even when they free too little room to wake a send.
constexpr std::chrono::milliseconds progress_check{200};

// The no-progress limit of one write: progress is a byte taken by the system
// or a byte acknowledged by the peer.
class StallClock {
 public:
  explicit StallClock(std::chrono::milliseconds limit) : limit_(limit), last_(Clock::now()) {}
  void progressed() { last_ = Clock::now(); }
  void saw_unacknowledged(std::uint64_t n) {
    if (n < unacknowledged_) progressed();
    unacknowledged_ = n;
  }
  std::chrono::milliseconds left() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_ + limit_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

 private:
  std::chrono::milliseconds limit_;
  Clock::time_point last_;
  std::uint64_t unacknowledged_ = UINT64_MAX;
};

Status timed_out() { return make_error(std::string(write_timed_out_text)); }

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    s_ = o.s_;
    open_ = o.open_;
    sent_ = o.sent_;
    o.open_ = false;
  }
  return *this;
}

Status send_all(Socket& socket, std::string_view bytes, std::chrono::milliseconds stall_limit,
                std::size_t* sent) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  StallClock stall(stall_limit);
  while (left > 0) {
    int error = 0;
    const long n = send_fn(socket.handle(), p, left, &error);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      socket.sent_ += static_cast<std::uint64_t>(n);
      if (sent) *sent += static_cast<std::size_t>(n);
      stall.progressed();
      continue;
    }
    if (n == 0) return make_error("failed to write whole buffer");
    if (detail::send_interrupted(error)) continue;
    if (!detail::send_would_block(error)) return make_error(os_error_text(error));
    // The buffers are full: wait for room, or for the peer to take some bytes.
    for (;;) {
      const auto wait = stall.left();
      if (wait.count() == 0) return timed_out();
      auto ready = detail::wait_writable(socket.handle(), std::min(wait, progress_check));
      if (!ready) return make_error(ready.error());
      if (ready.value()) break;  // room, or an error that the next send reports
      auto unacknowledged = detail::unacknowledged(socket.handle(), socket.sent_);
      if (!unacknowledged) return make_error(unacknowledged.error());
      stall.saw_unacknowledged(unacknowledged.value());
    }
  }
  return {};
}

Status wait_acknowledged(const Socket& socket, std::chrono::milliseconds stall_limit) {
  StallClock stall(stall_limit);
  // On a quiet network the last acknowledgement comes within a round trip;
  // the pause grows from there so a slow printer costs few wake-ups.
  std::chrono::milliseconds pause{1};
  for (;;) {
    auto unacknowledged = detail::unacknowledged(socket.handle(), socket.bytes_sent());
    if (!unacknowledged) return make_error(unacknowledged.error());
    if (unacknowledged.value() == 0) return {};
    stall.saw_unacknowledged(unacknowledged.value());
    const auto wait = stall.left();
    if (wait.count() == 0) return timed_out();
    detail::pause(socket.handle(), std::min(wait, pause));
    pause = std::min(pause * 2, progress_check);
  }
}

namespace detail {

std::string framed_os_error(std::string message, int code) {
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r'))
    message.pop_back();
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

SendFn set_send_function(SendFn fn) {
  SendFn old = send_fn;
  send_fn = fn ? fn : system_send;
  return old;
}
}  // namespace detail

}  // namespace kestro::platform
