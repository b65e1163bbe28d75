#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_trace.hpp"
#include "common/result.hpp"
#include "platform/printer_queue.hpp"
#include "printers/printer_config.hpp"
#include "printing/code_page.hpp"
#include "printing/destination.hpp"
#include "printing/printer_moves.hpp"

namespace kestro {

// What a page asks a printer to print.
struct PrintJob {
  // Text: its UTF-8 as sent, or converted to `code_page`; framed by ESC @ and the
  // feed and cut. Bytes: the page's own job, sent exactly as it is.
  enum class Form { text, bytes };
  Form form = Form::text;
  std::string_view data;
  std::optional<CodePage> code_page;  // text only
};

// The job on a fresh connection to `ip`:`port`, by its form.
Status send_job(std::string_view ip, std::uint16_t port, const PrintJob& job, JobTrace* trace = nullptr);
// The job to any destination, framed by its form.
Status send_job(const Destination& to, const PrintJob& job, JobTrace* trace = nullptr);

// The printer a ticket for `role` goes to: the first entry of that role, else
// the first entry. The list's lock is held only while choosing. Errors: the
// poisoned lock's text, "No hay impresoras configuradas".
Result<PrinterConfig> ticket_printer(std::string_view role, PrinterList& printers);
// Keeps in `trace` the role a ticket asked for, and whether `chosen` has it or
// took the ticket as the first printer of the list.
void note_ticket_role(JobTrace& trace, const PrinterConfig& chosen, std::string_view role);
// The drawer's printer: the first entry of role "caja", else the first entry;
// "No hay impresora de caja configurada" for an empty list.
Result<PrinterConfig> drawer_printer(PrinterList& printers);

// The exchanges with a chosen printer, with their status or error texts. With
// `search`, a printer with a `mac` that has moved is followed (reach_printer):
// the ticket's text names the address it printed at, and the drawer of a moved
// cash-desk printer still opens (its failures then are reach_printer's texts).
Result<std::string> print_ticket_on(const PrinterConfig& printer, const PrintJob& job,
                                    JobTrace* trace = nullptr, const PrinterSearch* search = nullptr);
Result<std::string> open_drawer_on(const PrinterConfig& printer, JobTrace* trace = nullptr,
                                   const PrinterSearch* search = nullptr);

// Each gives the Spanish status text, or the error text the page is to see;
// `trace`, when given, gets what the job log keeps of the exchange. The list
// commands choose their printer first, then talk to it without the lock.
Result<std::string> print_ticket(const PrintJob& job, std::string_view role, PrinterList& printers,
                                 JobTrace* trace = nullptr, const PrinterSearch* search = nullptr);
Result<std::string> print_to_ip(const PrintJob& job, std::string_view ip, std::uint16_t port,
                                JobTrace* trace = nullptr);
// The same with a plain text job.
Result<std::string> print_ticket(std::string_view text, std::string_view role, PrinterList& printers,
                                 JobTrace* trace = nullptr);
Result<std::string> print_to_ip(std::string_view text, std::string_view ip, std::uint16_t port,
                                JobTrace* trace = nullptr);
// The job in the system printer queue `queue`: "Impreso OK en {queue}" or "Error: {cause}".
Result<std::string> print_to_queue(const PrintJob& job, std::string_view queue, JobTrace* trace = nullptr);
Result<std::string> print_test(std::string_view ip, std::uint16_t port, JobTrace* trace = nullptr);
Result<std::string> open_drawer(PrinterList& printers, JobTrace* trace = nullptr);

// The system's printer queues; the error is "Error: {the system's text}".
Result<std::vector<platform::SystemQueue>> list_system_printers();
// Their reply: [{"name":..,"default":..}] in the system's order.
std::string system_printers_json(const std::vector<platform::SystemQueue>& queues);

// What the system knows of a queue, instead of asking its printer:
// {"queue":..,"paused":..,"accepting":..,"offline":..,"jobs_waiting":..,"message":..};
// a missing queue or an unreachable spooler is an error in print_to_queue's frame.
Result<std::string> queue_status(std::string_view queue, JobTrace* trace = nullptr);

// "HH:MM:SS UTC" for seconds since 1970; negative seconds give 00:00:00 UTC.
std::string utc_time_text(long long seconds_since_epoch);

// The test page body for `ip`, `port` at the given time text.
std::string test_page(std::string_view ip, std::uint16_t port, std::string_view time_text);

}  // namespace kestro
