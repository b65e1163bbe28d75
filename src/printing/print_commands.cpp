/*
 * Implements the page's print commands on top of the printer list and the send helpers. List
 * commands first pick a printer under the list's lock (by role, else the first entry), copy it,
 * and then talk to it without the lock. A job goes out in one of two ways: to a system queue
 * through its destination, or over TCP through reach_printer, which can follow a moved printer
 * when a search is given. The drawer pulse, the test page and queue queries follow the same
 * pattern. Each command returns a Spanish status or error text, and some return JSON.
 */
#include "printing/print_commands.hpp"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "printing/escpos.hpp"
#include "printing/send_to_printer.hpp"

namespace kestro {
namespace {

// The role drawer_printer looks for; a list with no such entry sends the pulse to its first
// printer.
constexpr std::string_view cash_desk_role = "caja";

// The first entry of `role`, else the first entry; the list is not empty.
const PrinterConfig& choose_printer(const std::vector<PrinterConfig>& list, std::string_view role) {
  for (const auto& p : list)
    if (p.role == role) return p;
  // Returns a reference into the locked list; the callers copy it into their Result before the
  // lock guard is released.
  return list.front();
}

// The job on a connection already made, by its form.
Status write_print_job(platform::Socket& socket, const PrintJob& job, JobTrace* trace) {
  // Bytes go out unchanged; text goes to write_text_job, where a null code page means the UTF-8 is
  // sent as it is.
  if (job.form == PrintJob::Form::bytes) return write_job(socket, {job.data}, trace);
  return write_text_job(socket, job.data, job.code_page ? &*job.code_page : nullptr, trace);
}

// The drawer's printer over TCP: followed by its MAC when it has one and a
// search is given, else at its address with the drawer's own failure text.
Result<platform::Socket> reach_drawer(const PrinterConfig& printer, JobTrace* trace,
                                      const PrinterSearch* search) {
  if (printer.mac && search != nullptr) {
    // A copy, because reach_printer rewrites the ip it is given; the caller's record stays as
    // passed.
    PrinterConfig moving = printer;
    return reach_printer(moving, search, trace);
  }
  // Without a MAC or a search there is no following: one plain connect to the recorded address,
  // with this function's own failure prefix.
  auto address = printer_address(printer.ip, printer.port);
  if (!address) return make_error(address.error());
  auto socket = platform::connect_tcp(address.value(), printer_connect_limit);
  if (!socket) return make_error("No se pudo conectar: " + socket.error());
  return socket;
}

}  // namespace

Status send_job(std::string_view ip, std::uint16_t port, const PrintJob& job, JobTrace* trace) {
  return send_job(TcpDestination(ip, port), job, trace);
}

Status send_job(const Destination& to, const PrintJob& job, JobTrace* trace) {
  // Form first, then code page: a bytes job ignores any code_page it carries.
  if (job.form == PrintJob::Form::bytes) return send_bytes(to, job.data, trace);
  if (job.code_page) return send_text(to, job.data, *job.code_page, trace);
  return send_text(to, job.data, trace);
}

Result<PrinterConfig> ticket_printer(std::string_view role, PrinterList& printers) {
  auto list = printers.lock();
  // A poisoned lock is reported rather than read, so a half-updated list is never chosen from.
  if (list.poisoned()) return make_error(std::string(poisoned_lock_text));
  if (list->empty()) return make_error("No hay impresoras configuradas");
  return choose_printer(*list, role);
}

Result<PrinterConfig> drawer_printer(PrinterList& printers) {
  auto list = printers.lock();
  if (list.poisoned()) return make_error(std::string(poisoned_lock_text));
  if (list->empty()) return make_error("No hay impresora de caja configurada");
  return choose_printer(*list, cash_desk_role);
}

void note_ticket_role(JobTrace& trace, const PrinterConfig& chosen, std::string_view role) {
  trace.role = std::string(role);
  // Printed all the same, as pages rely on; the log shows who asked for a station no printer has.
  trace.fallback = chosen.role != role;
}

Result<std::string> print_ticket_on(const PrinterConfig& chosen, const PrintJob& job, JobTrace* trace,
                                    const PrinterSearch* search) {
  if (trace) trace->printer = chosen.name;
  if (chosen.queue) {
    // Behind a system queue: no address to reach, nothing that can move.
    const auto to = destination_of(chosen);
    if (auto sent = send_job(*to, job, trace); !sent) return make_error("Error imprimiendo: " + sent.error());
    // The status names the queue destination as it shows itself, since there is no ip to name.
    return "Impreso OK en " + chosen.name + " (" + to->shown_as() + ")";
  }
  PrinterConfig printer = chosen;  // takes the new address of a printer that has moved
  auto socket = reach_printer(printer, search, trace);
  if (!socket) return make_error("Error imprimiendo: " + socket.error());
  if (auto sent = write_print_job(socket.value(), job, trace); !sent)
    return make_error("Error imprimiendo: " + sent.error());
  return "Impreso OK en " + printer.name + " (" + printer.ip + ")";
}

Result<std::string> print_ticket(const PrintJob& job, std::string_view role, PrinterList& printers,
                                 JobTrace* trace, const PrinterSearch* search) {
  auto printer = ticket_printer(role, printers);
  if (!printer) return make_error(printer.error());
  // Noted before printing, so a failed job's log still shows the role and the fallback.
  if (trace) note_ticket_role(*trace, printer.value(), role);
  return print_ticket_on(printer.value(), job, trace, search);
}

Result<std::string> print_to_ip(const PrintJob& job, std::string_view ip, std::uint16_t port,
                                JobTrace* trace) {
  if (auto sent = send_job(ip, port, job, trace); !sent) return make_error("Error: " + sent.error());
  return "Impreso OK en " + std::string(ip) + ":" + std::to_string(port);
}

Result<std::string> print_to_queue(const PrintJob& job, std::string_view queue, JobTrace* trace) {
  if (auto sent = send_job(QueueDestination(queue), job, trace); !sent)
    return make_error("Error: " + sent.error());
  return "Impreso OK en " + std::string(queue);
}

Result<std::vector<platform::SystemQueue>> list_system_printers() {
  auto queues = platform::list_queues();
  if (!queues) return make_error("Error: " + queues.error());
  return queues;
}

std::string system_printers_json(const std::vector<platform::SystemQueue>& queues) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& q : queues) list.push_back({{"name", q.name}, {"default", q.is_default}});
  // Compact output; invalid UTF-8 in a queue name is replaced instead of making dump throw.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> queue_status(std::string_view queue, JobTrace* trace) {
  if (trace) trace->address = std::string(queue);
  const auto s = platform::queue_state(queue);
  const std::string q(queue);
  // A missing queue gets its own text; other faults append the system's detail only when there is
  // one.
  if (s.fault == platform::QueueFault::missing) return make_error("Error: La cola " + q + " no existe");
  if (s.fault != platform::QueueFault::none)
    return make_error("Error: No se pudo usar la cola " + q + (s.detail.empty() ? "" : ": " + s.detail));
  nlohmann::ordered_json j;
  j["queue"] = q;
  j["paused"] = s.paused;
  j["accepting"] = s.accepting;
  j["offline"] = s.offline;
  j["jobs_waiting"] = s.jobs_waiting;
  j["message"] = s.message;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> print_ticket(std::string_view text, std::string_view role, PrinterList& printers,
                                 JobTrace* trace) {
  return print_ticket(PrintJob{PrintJob::Form::text, text, std::nullopt}, role, printers, trace);
}

Result<std::string> print_to_ip(std::string_view text, std::string_view ip, std::uint16_t port,
                                JobTrace* trace) {
  return print_to_ip(PrintJob{PrintJob::Form::text, text, std::nullopt}, ip, port, trace);
}

std::string utc_time_text(long long s) {
  // Clamped so that the modulo results below are never negative.
  if (s < 0) s = 0;
  char buf[32];
  // Days are dropped by %24: 3725 gives 01:02:05, and 90000 gives 01:00:00 UTC.
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld UTC", (s / 3600) % 24, (s / 60) % 60, s % 60);
  return buf;
}

std::string test_page(std::string_view ip, std::uint16_t port, std::string_view time_text) {
  // A 32-character rule, one line on the narrow paper the text layout assumes.
  const std::string rule(32, '=');
  std::string page;
  // The title is centred and at double size, then size and alignment are reset so the rest prints
  // normally.
  page += escpos::align(escpos::Align::centre);
  page += escpos::character_size(2, 2);
  page += "KESTRO POS\n";
  page += escpos::character_size(1, 1);
  page += escpos::align(escpos::Align::left);
  page += rule + "\n";
  page += "Impresora detectada!\n";
  page += "IP: ";
  page += ip;
  page += ':';
  page += std::to_string(port);
  page += '\n';
  page += "Fecha: ";
  page += time_text;
  page += "\n";
  page += rule + "\n";
  page += "Asignar como:\n";
  page += "CAJA / COCINA / BARRA\n";
  page += rule + "\n";
  return page;
}

Result<std::string> print_test(std::string_view ip, std::uint16_t port, JobTrace* trace) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Floored to whole seconds before formatting.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now).count();
  const std::string page = test_page(ip, port, utc_time_text(seconds));
  // The page is plain ESC/POS text sent on a fresh connection to the given address; no list or
  // search is involved.
  if (auto sent = send_to_printer(ip, port, page, trace); !sent) return make_error("Error: " + sent.error());
  return "Test enviado a " + std::string(ip) + ":" + std::to_string(port);
}

Result<std::string> open_drawer_on(const PrinterConfig& printer, JobTrace* trace,
                                   const PrinterSearch* search) {
  // The drawer hangs on the printer, so a queue printer gets the same pulse as a job.
  if (printer.queue) {
    if (trace) trace->printer = printer.name;
    // The pulse goes through the queue as a raw job, exactly as bytes, like any job on that
    // printer.
    if (auto sent = QueueDestination(*printer.queue).deliver({escpos::drawer_pulse}, trace); !sent)
      return make_error(sent.error());
    return std::string("Cajon abierto");
  }
  if (trace) {
    trace->printer = printer.name;
    // Set before connecting, so a failed connect logs the recorded address; reach_printer may
    // overwrite it after a move.
    trace->address = address_text(printer.ip, printer.port);
  }
  auto socket = reach_drawer(printer, trace, search);
  if (!socket) return make_error(socket.error());
  if (auto sent = write_job(socket.value(), {escpos::drawer_pulse}, trace); !sent)
    return make_error(sent.error());
  return std::string("Cajon abierto");
}

Result<std::string> open_drawer(PrinterList& printers, JobTrace* trace) {
  auto printer = drawer_printer(printers);
  if (!printer) return make_error(printer.error());
  // Called without a search, so only the recorded address is tried and the failure text has the
  // "No se pudo conectar" prefix.
  return open_drawer_on(printer.value(), trace);
}

}  // namespace kestro
