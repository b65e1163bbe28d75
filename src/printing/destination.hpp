// Where a printer's jobs go. Framing, code pages and reply texts sit above a
// destination and do not know which kind they use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/job_trace.hpp"
#include "common/result.hpp"
#include "platform/printer_queue.hpp"
#include "printers/printer_config.hpp"
#include "printing/code_page.hpp"
#include "printing/send_to_printer.hpp"

namespace kestro {

class Destination {
 public:
  virtual ~Destination() = default;
  // Delivers the pieces, each whole and in order, as one job. The error is the
  // text under the command's frame; `trace` gets the address (a queue's name)
  // and the bytes taken.
  virtual Status deliver(std::initializer_list<std::string_view> pieces, JobTrace* trace) const = 0;
  // What a success text names: the ip, or the queue's name.
  virtual std::string shown_as() const = 0;
  // The lane its jobs run on, one at a time in call order; empty for an address
  // that does not parse (its job fails at once, wherever it runs).
  virtual std::string lane() const = 0;
};

// Raw ESC/POS on a fresh TCP connection, as send_to_printer.
class TcpDestination final : public Destination {
 public:
  TcpDestination(std::string_view ip, std::uint16_t port) : ip_(ip), port_(port) {}
  Status deliver(std::initializer_list<std::string_view> pieces, JobTrace* trace) const override;
  std::string shown_as() const override { return std::string(ip_); }
  std::string lane() const override { return printer_lane(ip_, port_); }

 private:
  std::string_view ip_;
  std::uint16_t port_;
};

// How long a system queue may take to report a job printed; past it the job is
// reported as still in the queue, never as printed.
inline constexpr std::chrono::milliseconds queue_finish_limit = printer_stall_limit;

// A raw job in a system printer queue (a USB printer behind its maker's driver).
// Accepted means the system reported the whole job done within the limit.
// Errors: "La cola {q} no existe", "La cola {q} esta pausada", "La cola {q}
// rechazo el trabajo: {why}", "El trabajo sigue en la cola {q} sin imprimir: {why}",
// "No se pudo usar la cola {q}: {why}".
class QueueDestination final : public Destination {
 public:
  explicit QueueDestination(std::string_view queue,
                            std::chrono::milliseconds finish_limit = queue_finish_limit)
      : queue_(queue), finish_limit_(finish_limit) {}
  Status deliver(std::initializer_list<std::string_view> pieces, JobTrace* trace) const override;
  std::string shown_as() const override { return std::string(queue_); }
  // Apart from every address's lane: no canonical address starts so.
  std::string lane() const override { return std::string(queue_lane_prefix) + std::string(queue_); }

  // deliver() with the system's own outcome, for a caller that must tell a job
  // the system holds from one it never took; the wait ends early at `stop`.
  platform::QueueOutcome submit(std::initializer_list<std::string_view> pieces, JobTrace* trace,
                                const std::atomic<bool>* stop = nullptr) const;
  // The error text above of an outcome that is not `none`.
  std::string fault_text(const platform::QueueOutcome& outcome) const;

  static constexpr std::string_view queue_lane_prefix = "queue:";

 private:
  std::string_view queue_;
  std::chrono::milliseconds finish_limit_;
};

// The destination of a configured printer, by its record; it refers to the record.
std::unique_ptr<Destination> destination_of(const PrinterConfig& printer);

// A text job framed by ESC @ and the job trailer, as send_to_printer frames it;
// with a code page, converted and ESC t selecting the table after ESC @.
Status send_text(const Destination& to, std::string_view text, JobTrace* trace = nullptr);
Status send_text(const Destination& to, std::string_view text, CodePage page, JobTrace* trace = nullptr);
// The page's own job, exactly.
Status send_bytes(const Destination& to, std::string_view bytes, JobTrace* trace = nullptr);

// The title a queue shows for the shell's jobs.
inline constexpr std::string_view queue_job_title = "Kestro POS";

}  // namespace kestro
