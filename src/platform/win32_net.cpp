// Winsock forms of the socket layer. A connect is bounded with a non-blocking
// connect and select(); the socket stays non-blocking, so that every wait of a
// write is a select() with its own limit.
// Windows 10 1703 brings SIO_TCP_INFO; older systems refuse the ioctl at run time.
#define NTDDI_VERSION 0x0A000003
// clang-format off
#include "platform/sockaddr.hpp"  // first: Winsock before windows.h
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include "platform/net.hpp"
#include "platform/socket_ops.hpp"

namespace kestro::platform {
namespace {

// Winsock must be started once per process before the first socket.
struct WinsockStarted {
  WinsockStarted() {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  bool ok = false;
};

}  // namespace

bool detail::sockets_ready() {
  // A function-local static starts Winsock once, on first use, and keeps the result for every
  // later call.
  static const WinsockStarted started;
  return started.ok;
}

long detail::system_send(native_socket s, const char* data, std::size_t size, int* error) {
  // send takes an int length, so a larger buffer goes out at most 0x7fffffff bytes at a time; the
  // caller loops over the rest.
  const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int n = ::send(static_cast<SOCKET>(s), data, chunk, 0);
  // SOCKET_ERROR is -1, which is the -1 with *error set that the shared code expects.
  if (n == SOCKET_ERROR) *error = ::WSAGetLastError();
  return n;
}

bool detail::send_interrupted(int error) { return error == WSAEINTR; }

bool detail::send_would_block(int error) { return error == WSAEWOULDBLOCK; }

Result<bool> detail::wait_writable(native_socket s, std::chrono::milliseconds limit) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(static_cast<SOCKET>(s), &writable);
  FD_SET(static_cast<SOCKET>(s), &failed);
  timeval tv{};
  // Example: 1500 ms becomes 1 s and 500000 microseconds.
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
  // Windows ignores select's first argument; the failed set also wakes it when the socket reports
  // an error.
  const int r = ::select(0, nullptr, &writable, &failed, &tv);
  if (r == SOCKET_ERROR) return make_error(os_error_text(::WSAGetLastError()));
  return r > 0;
}

void detail::pause(native_socket, std::chrono::milliseconds limit) {
  ::Sleep(static_cast<DWORD>(limit.count()));
}

Result<std::uint64_t> detail::unacknowledged(native_socket s, std::uint64_t sent) {
  int error = 0;
  int length = sizeof error;
  // A pending socket error, such as a reset, is reported before any count is read.
  if (::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) ==
          0 &&
      error != 0)
    return make_error(os_error_text(error));
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
                 &returned, nullptr, nullptr) != 0) {
    // Systems before Windows 10 1703 (and Wine) give no count to wait on: a
    // reset that already arrived is told above, otherwise the bytes count as taken.
    return std::uint64_t{0};
  }
  if (info.State == TCPSTATE_CLOSED) return make_error(os_error_text(WSAECONNRESET));
  // BytesOut counts what has gone on the wire; what is still buffered here has not.
  const std::uint64_t unsent = sent > info.BytesOut ? sent - info.BytesOut : 0;
  return unsent + info.BytesInFlight;
}

namespace {

bool set_blocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

}  // namespace

std::string os_error_text(int code) {
  wchar_t* wide = nullptr;
  // The system allocates the message buffer, which LocalFree releases below.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
  std::string text;
  if (n > 0) {
    // The first call measures the UTF-8 length and the second fills the string.
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(bytes));
    ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text.data(), bytes, nullptr, nullptr);
  }
  if (wide) ::LocalFree(wide);
  return detail::framed_os_error(std::move(text), code);
}

void Socket::close() {
  if (open_) {
    ::closesocket(static_cast<SOCKET>(s_));
    open_ = false;
  }
}

void Socket::abort() {
  if (open_) {
    // A zero-second linger makes closesocket reset the connection instead of closing it
    // gracefully.
    const ::linger reset{1, 0};
    ::setsockopt(static_cast<SOCKET>(s_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                 sizeof reset);
  }
  close();
}

Result<Socket> connect_tcp(const SocketAddress& address, std::chrono::milliseconds limit) {
  if (!detail::sockets_ready()) return make_error(os_error_text(WSANOTINITIALISED));
  sockaddr_storage storage;
  const int length = detail::fill_sockaddr(address, storage);
  const SOCKET s = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return make_error(os_error_text(::WSAGetLastError()));
  Socket socket(static_cast<native_socket>(s));
  // Non-blocking, connect returns at once and select bounds the wait; the socket stays
  // non-blocking for later writes.
  if (!set_blocking(s, false)) return make_error(os_error_text(::WSAGetLastError()));
  if (::connect(s, reinterpret_cast<const sockaddr*>(&storage), length) == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return make_error(os_error_text(error));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(limit.count() / 1000);
    tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
    const int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r == SOCKET_ERROR) return make_error(os_error_text(::WSAGetLastError()));
    if (r == 0) return make_error("connection timed out");
    int so_error = 0;
    int len = sizeof so_error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    // A failed connect shows in the failed set. When no error code comes with it, the failure is
    // treated as refused.
    if (FD_ISSET(s, &failed) || so_error != 0)
      return make_error(os_error_text(so_error ? so_error : WSAECONNREFUSED));
  }
  return socket;
}

Result<std::optional<std::size_t>> receive_some(const Socket& socket, char* data, std::size_t size,
                                                std::chrono::milliseconds limit) {
  const auto s = static_cast<SOCKET>(socket.handle());
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval tv{};
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
  const int r = ::select(0, &readable, nullptr, nullptr, &tv);
  if (r == SOCKET_ERROR) return make_error(os_error_text(::WSAGetLastError()));
  // No data within the limit gives an empty optional. A zero count means the peer closed the
  // connection.
  if (r == 0) return std::optional<std::size_t>{};
  const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int n = ::recv(s, data, chunk, 0);
  if (n == SOCKET_ERROR) return make_error(os_error_text(::WSAGetLastError()));
  return std::optional<std::size_t>{static_cast<std::size_t>(n)};
}

}  // namespace kestro::platform
