/*
 * Builds ESC/POS jobs and sends them to network printers. Address text is parsed strictly into a
 * canonical socket address, and connect_printer opens a fresh connection to it within
 * printer_connect_limit. text_job frames a body with the initialise bytes, an optional ESC t table
 * select and the job trailer. write_job puts a whole job on the wire in one send, waits for it to
 * be acknowledged, and aborts the socket on failure. The send_* functions hand one framed piece to
 * a Destination, and the *_to_printer ones wrap the address in a TcpDestination.
 */
#include "printing/send_to_printer.hpp"

#include "printing/destination.hpp"
#include "printing/escpos.hpp"

namespace kestro {
Result<platform::Socket> connect_printer(std::string_view ip, std::uint16_t port, JobTrace* trace) {
  if (trace) trace->address = address_text(ip, port);
  auto address = printer_address(ip, port);
  if (!address) return make_error(address.error());
  auto socket = platform::connect_tcp(address.value(), printer_connect_limit);
  if (!socket)
    return make_error("No se pudo conectar a " + address.value().canonical + ": " + socket.error());
  return socket;
}

std::string text_job(std::string_view text, const CodePage* page) {
  std::string job(escpos::initialise);
  if (page != nullptr) {
    job += '\x1b';
    job += 't';
    // The table byte and the converted body use the same page, so the printer reads the body
    // through the table just selected.
    job += static_cast<char>(escpos_table_number(*page));
    job += to_code_page(text, *page);
  } else {
    job += text;
  }
  return job + escpos::job_trailer();
}

Status write_text_job(platform::Socket& socket, std::string_view text, const CodePage* page,
                      JobTrace* trace) {
  return write_job(socket, {text_job(text, page)}, trace);
}

std::string address_text(std::string_view ip, std::uint16_t port) {
  std::string text(ip);
  text += ':';
  text += std::to_string(port);
  return text;
}

std::string printer_lane(std::string_view ip, std::uint16_t port) {
  auto address = platform::parse_socket_address(address_text(ip, port));
  return address ? address->canonical : std::string();
}

Result<platform::SocketAddress> printer_address(std::string_view ip, std::uint16_t port) {
  auto address = platform::parse_socket_address(address_text(ip, port));
  // Every parse failure gives this one fixed text; printer_status adds "Error: " in front, while
  // connect_printer passes it on unchanged.
  if (!address) return make_error("IP invalida: invalid socket address syntax");
  return std::move(*address);
}

Status write_job(platform::Socket& socket, std::initializer_list<std::string_view> pieces, JobTrace* trace,
                 std::chrono::milliseconds stall_limit) {
  // One send for the whole job: a printer behind a busy network stack can drop a
  // tiny first segment (the two bytes of ESC @ alone), and the ticket then prints
  // in whatever mode the last job left. A job of one piece is sent from where it lies.
  std::string joined;
  std::string_view job;
  std::size_t parts = 0;
  // Only non-empty pieces count. For example, {"", body, ""} gives 1, so the body is sent from
  // where it lies with no copy, while {init, body, trailer} gives 3 and the pieces are joined.
  for (std::string_view piece : pieces) parts += piece.empty() ? 0 : 1;
  if (parts == 1) {
    for (std::string_view piece : pieces)
      if (!piece.empty()) job = piece;
  } else {
    for (std::string_view piece : pieces) joined += piece;
    job = joined;
  }
  Status written;
  if (!job.empty()) written = platform::send_all(socket, job, stall_limit, trace ? &trace->bytes : nullptr);
  // The wait comes only after a successful send, so a success means the printer acknowledged every
  // byte.
  if (written) written = platform::wait_acknowledged(socket, stall_limit);
  // Any failure, whether in the send or in the acknowledgement, resets the connection so nothing
  // more goes out on it.
  if (!written) socket.abort();
  return written;
}

Status send_text(const Destination& to, std::string_view text, JobTrace* trace) {
  // With a null page no ESC t is written, and the text goes out as it is.
  return to.deliver({text_job(text, nullptr)}, trace);
}

Status send_text(const Destination& to, std::string_view text, CodePage page, JobTrace* trace) {
  return to.deliver({text_job(text, &page)}, trace);
}

// Here the bytes are the only piece: no initialise or trailer is added around them.
Status send_bytes(const Destination& to, std::string_view bytes, JobTrace* trace) {
  return to.deliver({bytes}, trace);
}

Status send_to_printer(std::string_view ip, std::uint16_t port, std::string_view text, JobTrace* trace) {
  return send_text(TcpDestination(ip, port), text, trace);
}

Status send_to_printer(std::string_view ip, std::uint16_t port, std::string_view text, CodePage page,
                       JobTrace* trace) {
  return send_text(TcpDestination(ip, port), text, page, trace);
}

Status send_bytes_to_printer(std::string_view ip, std::uint16_t port, std::string_view bytes,
                             JobTrace* trace) {
  return send_bytes(TcpDestination(ip, port), bytes, trace);
}

}  // namespace kestro
