/*
 * Carries a job's pieces to a printer by one of two routes. TcpDestination connects to the ip and
 * port and writes the pieces on that socket. QueueDestination hands them to a system print queue
 * and turns the queue's outcome into one of its error texts. destination_of picks the queue when
 * the record names one, else the address.
 */
#include "printing/destination.hpp"

namespace kestro {

Status TcpDestination::deliver(std::initializer_list<std::string_view> pieces, JobTrace* trace) const {
  auto socket = connect_printer(ip_, port_, trace);
  if (!socket) return make_error(socket.error());
  return write_job(socket.value(), pieces, trace);
}

platform::QueueOutcome QueueDestination::submit(std::initializer_list<std::string_view> pieces,
                                                JobTrace* trace, const std::atomic<bool>* stop) const {
  if (trace) trace->address = std::string(queue_);
  auto outcome = platform::print_raw(queue_, queue_job_title, pieces, finish_limit_, stop);
  if (trace) trace->bytes += outcome.bytes;
  return outcome;
}

std::string QueueDestination::fault_text(const platform::QueueOutcome& outcome) const {
  const std::string q(queue_);
  // Appends the system's detail after a colon only when there is one; the missing and paused texts
  // never carry it.
  const auto with = [&](std::string text) {
    if (!outcome.detail.empty()) text += ": " + outcome.detail;
    return text;
  };
  switch (outcome.fault) {
    case platform::QueueFault::none:
      return {};
    case platform::QueueFault::missing:
      return "La cola " + q + " no existe";
    case platform::QueueFault::paused:
      return "La cola " + q + " esta pausada";
    case platform::QueueFault::refused:
      return with("La cola " + q + " rechazo el trabajo");
    case platform::QueueFault::unfinished:
      return with("El trabajo sigue en la cola " + q + " sin imprimir");
    case platform::QueueFault::unavailable:
      break;
  }
  // unavailable, and any fault value the switch does not list, ends here with the general text.
  return with("No se pudo usar la cola " + q);
}

Status QueueDestination::deliver(std::initializer_list<std::string_view> pieces, JobTrace* trace) const {
  // No stop flag is passed, so deliver waits up to finish_limit_ for the system to report the job
  // done.
  const auto outcome = submit(pieces, trace);
  if (outcome.fault == platform::QueueFault::none) return {};
  return make_error(fault_text(outcome));
}

std::unique_ptr<Destination> destination_of(const PrinterConfig& printer) {
  // Both kinds keep string_views into the record, so the record must outlive the returned
  // destination.
  if (printer.queue) return std::make_unique<QueueDestination>(*printer.queue);
  return std::make_unique<TcpDestination>(printer.ip, printer.port);
}

}  // namespace kestro
