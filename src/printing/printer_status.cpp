#include "printing/printer_status.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/net.hpp"
#include "printing/send_to_printer.hpp"

namespace kestro {
namespace {

// DLE EOT n: transmit real-time status; n = 1 printer, 2 offline cause,
// 3 error cause, 4 roll paper sensor.
constexpr unsigned char dle = 0x10, eot = 0x04;

// n = 1
constexpr std::uint8_t drawer_pin3_high = 0x04;
constexpr std::uint8_t offline = 0x08;
// n = 2
constexpr std::uint8_t cover_is_open = 0x04;
constexpr std::uint8_t stopped_by_paper_end = 0x20;
// n = 3: mechanical, auto-cutter and unrecoverable errors. The automatically
// recoverable one (a hot head) clears by itself and is not reported.
constexpr std::uint8_t lasting_errors = 0x04 | 0x08 | 0x20;
// n = 4
constexpr std::uint8_t near_end_sensor = 0x0c;
constexpr std::uint8_t end_sensor = 0x60;

std::string hex_byte(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

}  // namespace

bool is_status_byte(std::uint8_t answer) { return (answer & 0x93) == 0x12; }

PrinterStatus decode_status(const StatusAnswers& a) {
  PrinterStatus s;
  s.online = (a[0] & offline) == 0;
  s.drawer_open = (a[0] & drawer_pin3_high) != 0;
  s.cover_open = (a[1] & cover_is_open) != 0;
  s.error = (a[2] & lasting_errors) != 0;
  if ((a[3] & end_sensor) != 0 || (a[1] & stopped_by_paper_end) != 0)
    s.paper = PaperLevel::out;
  else if ((a[3] & near_end_sensor) != 0)
    s.paper = PaperLevel::near_end;
  return s;
}

std::string_view to_string(PaperLevel paper) {
  switch (paper) {
    case PaperLevel::near_end:
      return "near_end";
    case PaperLevel::out:
      return "out";
    default:
      return "ok";
  }
}

std::string status_json(const PrinterStatus& s) {
  nlohmann::ordered_json j;
  j["online"] = s.online;
  j["cover_open"] = s.cover_open;
  j["paper"] = to_string(s.paper);
  j["error"] = s.error;
  j["drawer_open"] = s.drawer_open;
  return j.dump();
}

Result<PrinterStatus> printer_status(std::string_view ip, std::uint16_t port, JobTrace* trace) {
  if (trace) trace->address = address_text(ip, port);
  auto address = printer_address(ip, port);
  if (!address) return make_error("Error: " + address.error());
  const std::string& where = address.value().canonical;
  auto socket = platform::connect_tcp(address.value(), printer_connect_limit);
  if (!socket) return make_error("Error: No se pudo conectar a " + where + ": " + socket.error());
  const auto no_status = [&where](const std::string& why) {
    return make_error("Error: Sin estado de " + where + ": " + why);
  };

  // One request at a time: a printer that answers each at once cannot mix
  // them up, and one that says nothing is found out after the first.
  StatusAnswers answers{};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const char request[3] = {static_cast<char>(dle), static_cast<char>(eot), static_cast<char>(i + 1)};
    if (auto sent = platform::send_all(socket.value(), std::string_view(request, 3), printer_stall_limit,
                                       trace ? &trace->bytes : nullptr);
        !sent)
      return no_status(sent.error());
    char answer = 0;
    auto got = platform::receive_some(socket.value(), &answer, 1, status_answer_limit);
    if (!got) return no_status(got.error());
    if (!got.value())
      return no_status("la impresora no respondio a la consulta de estado en " +
                       std::to_string(status_answer_limit.count()) + " ms");
    if (*got.value() == 0) return no_status("la impresora cerro la conexion sin responder");
    const auto byte = static_cast<std::uint8_t>(answer);
    if (!is_status_byte(byte)) return no_status("la respuesta " + hex_byte(byte) + " no es un estado");
    answers[i] = byte;
  }
  return decode_status(answers);
}

}  // namespace kestro
