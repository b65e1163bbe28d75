#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.hpp"
#include "platform/sockaddr.hpp"
#include "platform/socket_ops.hpp"

namespace kestro::platform {

long detail::system_send(native_socket s, const char* data, std::size_t size, int* error) {
  // The socket stays blocking (the connect relies on it); each send alone does not wait.
  const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) *error = errno;
  return static_cast<long>(n);
}

bool detail::send_interrupted(int error) { return error == EINTR; }

bool detail::sockets_ready() { return true; }

bool detail::send_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

Result<bool> detail::wait_writable(native_socket s, std::chrono::milliseconds limit) {
  pollfd p{s, POLLOUT, 0};
  const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r < 0 && errno != EINTR) return make_error(os_error_text(errno));
  return r > 0;
}

void detail::pause(native_socket s, std::chrono::milliseconds limit) {
  // No events asked for: only an error or a hang-up ends the wait early.
  pollfd p{s, 0, 0};
  ::poll(&p, 1, static_cast<int>(limit.count()));
}

Result<std::uint64_t> detail::unacknowledged(native_socket s, std::uint64_t) {
  // A reset is looked for even once everything is acknowledged: a printer that
  // hangs up on bytes it has not read resets, and those bytes were not printed.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return make_error(os_error_text(error));
  // A connection that the peer reset ends closed even when its error was already told.
  tcp_info info{};
  length = sizeof info;
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE)
    return make_error(os_error_text(ECONNRESET));
  // SIOCOUTQ counts the bytes written but not yet acknowledged by the peer.
  int queued = 0;
  if (::ioctl(s, SIOCOUTQ, &queued) != 0) return make_error(os_error_text(errno));
  return static_cast<std::uint64_t>(queued);
}

namespace {

// Linux bounds a blocking connect by SO_SNDTIMEO; zero takes the bound off again.
bool set_send_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

Status wait_connected(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return make_error("connection timed out");
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return make_error(os_error_text(errno));
    if (r == 0) return make_error("connection timed out");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return make_error(os_error_text(err));
    return {};
  }
}

}  // namespace

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return detail::framed_os_error(::strerror_r(code, buf, sizeof buf), code);
}

void Socket::close() {
  if (open_) {
    ::close(s_);  // Not retried on EINTR: the descriptor is gone either way.
    open_ = false;
  }
}

void Socket::abort() {
  if (open_) {
    const linger reset{1, 0};
    ::setsockopt(s_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  close();
}

Result<Socket> connect_tcp(const SocketAddress& address, std::chrono::milliseconds limit) {
  sockaddr_storage storage;
  const auto length = static_cast<socklen_t>(detail::fill_sockaddr(address, storage));
  const int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  Socket socket(fd);
  // A blocking connect bounded by the send time-out costs two system calls
  // fewer per job than a non-blocking connect and a poll.
  if (!set_send_timeout(fd, limit)) return make_error(os_error_text(errno));
  const auto started = std::chrono::steady_clock::now();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno == EINPROGRESS || errno == EAGAIN) return make_error("connection timed out");
    if (errno != EINTR) return make_error(os_error_text(errno));
    // Interrupted: the attempt goes on in the kernel; wait out the rest of the limit.
    if (auto waited = wait_connected(fd, started + limit); !waited) return make_error(waited.error());
  }
  if (!set_send_timeout(fd, std::chrono::milliseconds(0))) return make_error(os_error_text(errno));
  return socket;
}

Result<std::optional<std::size_t>> receive_some(const Socket& socket, char* data, std::size_t size,
                                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<std::size_t>{};
    pollfd p{socket.handle(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return make_error(os_error_text(errno));
    if (r == 0) return std::optional<std::size_t>{};
    const ssize_t n = ::recv(socket.handle(), data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return make_error(os_error_text(errno));
    return std::optional<std::size_t>{static_cast<std::size_t>(n)};
  }
}

}  // namespace kestro::platform
