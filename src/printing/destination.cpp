#include "printing/destination.hpp"

#include "platform/printer_queue.hpp"

namespace kestro {

Status TcpDestination::deliver(std::initializer_list<std::string_view> pieces, JobTrace* trace) const {
  auto socket = connect_printer(ip_, port_, trace);
  if (!socket) return make_error(socket.error());
  return write_job(socket.value(), pieces, trace);
}

Status QueueDestination::deliver(std::initializer_list<std::string_view> pieces, JobTrace* trace) const {
  if (trace) trace->address = std::string(queue_);
  const auto outcome = platform::print_raw(queue_, queue_job_title, pieces, finish_limit_);
  if (trace) trace->bytes += outcome.bytes;
  const std::string q(queue_);
  const auto with = [&](std::string text) {
    if (!outcome.detail.empty()) text += ": " + outcome.detail;
    return make_error(std::move(text));
  };
  switch (outcome.fault) {
    case platform::QueueFault::none:
      return {};
    case platform::QueueFault::missing:
      return make_error("La cola " + q + " no existe");
    case platform::QueueFault::paused:
      return make_error("La cola " + q + " esta pausada");
    case platform::QueueFault::refused:
      return with("La cola " + q + " rechazo el trabajo");
    case platform::QueueFault::unfinished:
      return with("El trabajo sigue en la cola " + q + " sin imprimir");
    case platform::QueueFault::unavailable:
      break;
  }
  return with("No se pudo usar la cola " + q);
}

std::unique_ptr<Destination> destination_of(const PrinterConfig& printer) {
  if (printer.queue) return std::make_unique<QueueDestination>(*printer.queue);
  return std::make_unique<TcpDestination>(printer.ip, printer.port);
}

}  // namespace kestro
