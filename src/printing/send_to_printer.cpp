#include "printing/send_to_printer.hpp"

#include <array>

namespace kestro {
namespace {

constexpr std::string_view initialise = "\x1b\x40";
constexpr std::string_view feed = "\x1b\x64\x03";
constexpr std::string_view cut = "\x1d\x56\x01";

}  // namespace

std::string address_text(std::string_view ip, std::uint16_t port) {
  std::string text(ip);
  text += ':';
  text += std::to_string(port);
  return text;
}

Result<platform::SocketAddress> printer_address(std::string_view ip, std::uint16_t port) {
  auto address = platform::parse_socket_address(address_text(ip, port));
  if (!address) return make_error("IP invalida: invalid socket address syntax");
  return std::move(*address);
}

Status send_to_printer(std::string_view ip, std::uint16_t port, std::string_view text, JobTrace* trace) {
  if (trace) trace->address = address_text(ip, port);
  auto address = printer_address(ip, port);
  if (!address) return make_error(address.error());
  auto socket = platform::connect_tcp(address.value(), printer_connect_limit);
  if (!socket)
    return make_error("No se pudo conectar a " + address.value().canonical + ": " + socket.error());

  // Sent piece by piece from where each lies; an empty body sends nothing.
  const std::array<std::string_view, 4> pieces{initialise, text, feed, cut};
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (auto sent = platform::send_all(socket.value(), piece, trace ? &trace->bytes : nullptr); !sent)
      return sent;
  }
  return {};
}

}  // namespace kestro
