#include "printing/send_to_printer.hpp"

#include <initializer_list>

namespace kestro {
namespace {

constexpr std::string_view initialise = "\x1b\x40";
constexpr std::string_view feed = "\x1b\x64\x03";
constexpr std::string_view cut = "\x1d\x56\x01";

// Connects and sends each piece whole, in order, straight from where it lies;
// an empty piece sends nothing.
Status deliver(std::string_view ip, std::uint16_t port, std::initializer_list<std::string_view> pieces,
               JobTrace* trace) {
  if (trace) trace->address = address_text(ip, port);
  auto address = printer_address(ip, port);
  if (!address) return make_error(address.error());
  auto socket = platform::connect_tcp(address.value(), printer_connect_limit);
  if (!socket)
    return make_error("No se pudo conectar a " + address.value().canonical + ": " + socket.error());
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (auto sent = platform::send_all(socket.value(), piece, trace ? &trace->bytes : nullptr); !sent)
      return sent;
  }
  return {};
}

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
  return deliver(ip, port, {initialise, text, feed, cut}, trace);
}

Status send_to_printer(std::string_view ip, std::uint16_t port, std::string_view text, CodePage page,
                       JobTrace* trace) {
  const char select[3] = {'\x1b', 't', static_cast<char>(escpos_table_number(page))};
  const std::string body = to_code_page(text, page);
  return deliver(ip, port, {initialise, std::string_view(select, 3), body, feed, cut}, trace);
}

Status send_bytes_to_printer(std::string_view ip, std::uint16_t port, std::string_view bytes,
                             JobTrace* trace) {
  return deliver(ip, port, {bytes}, trace);
}

}  // namespace kestro
