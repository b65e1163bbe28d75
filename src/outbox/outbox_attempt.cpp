/*
 * Builds the bytes and addresses an outbox attempt uses, and runs one attempt. For a TCP printer,
 * attempt_job parses the job's address and connects. It writes the banner block, the job and a
 * status request in one send, and waits until they are acknowledged. It then reads in short slices
 * until a status answer, a close, the deadline or a stop decides the outcome. A "queue:" address
 * goes through attempt_queue_job instead, which hands the banners and the job to the system queue
 * and maps its fault to an outcome. banner_lines, banner_block and attempt_bytes nest, each adding
 * framing around the one before.
 */
#include "outbox/outbox_attempt.hpp"

#include "platform/net.hpp"
#include "printing/code_page.hpp"
#include "printing/escpos.hpp"
#include "printing/send_to_printer.hpp"

namespace kestro {
namespace {

using namespace std::string_view_literals;

// GS r 1: transmit the paper sensor status, executed in turn with the data before it.
constexpr std::string_view status_request = "\x1d\x72\x01"sv;

// A wait for an answer is cut into slices, so a stop is seen soon.
constexpr std::chrono::milliseconds answer_slice{200};

}  // namespace

// The lines are built first and converted as one text. With no lines or no encoding they stay as
// written. An encoding that code_page_named does not know also leaves them unconverted, and no
// table select is sent.
std::string banner_lines(const OutboxJob& job) {
  std::string lines;
  if (!job.redirected_from.empty()) lines += "REDIRIGIDO DESDE " + job.redirected_from + "\n";
  if (job.maybe_printed) lines += "REIMPRESIÓN — posible duplicado\n";
  if (lines.empty() || job.encoding.empty()) return lines;
  const auto page = code_page_named(job.encoding);
  if (!page) return lines;
  // ESC t n selects the printer's character table for the converted text that follows; the number
  // comes from the page, not from the encoding's name.
  const char select[3] = {'\x1b', 't', static_cast<char>(escpos_table_number(*page))};
  return std::string(select, 3) + to_code_page(lines, *page);
}

std::string outbox_address(const PrinterConfig& printer) {
  if (printer.queue) return QueueDestination(*printer.queue).lane();
  return address_text(printer.ip, printer.port);
}

std::optional<std::string_view> queue_of(std::string_view address) {
  constexpr std::string_view prefix = QueueDestination::queue_lane_prefix;
  if (address.substr(0, prefix.size()) != prefix) return std::nullopt;
  return address.substr(prefix.size());
}

// A TCP address maps to its canonical form, so two spellings of one printer share a lane and are
// served one at a time; a parse failure gives the empty lane.
std::string outbox_lane(std::string_view address) {
  if (queue_of(address)) return std::string(address);
  const auto parsed = platform::parse_socket_address(address);
  return parsed ? parsed->canonical : std::string();
}

// ESC @ resets the printer before the banners, so their text starts from default settings; a job
// without banners goes out with no reset added.
std::string banner_block(const OutboxJob& job) {
  const std::string banners = banner_lines(job);
  if (banners.empty()) return banners;
  return std::string(escpos::initialise) + banners;
}

// Reserving up front avoids a reallocation while the job's bytes, which may be large, are
// appended.
std::string attempt_bytes(const OutboxJob& job) {
  std::string wire = banner_block(job);
  wire.reserve(wire.size() + job.bytes.size() + status_request.size());
  wire += job.bytes;
  wire += status_request;
  return wire;
}

// Worked through: 0x14 masks to 0x10, so it opens a status block, and the next three bytes are
// skipped, even in a later read. 0x12 masks to 0x12 and has bit 4 set, so it alone is passed over.
// 0x0C has bits 4 and 7 clear and ends the search with true.
bool contains_status_answer(std::string_view received, int& skip) {
  for (const char c : received) {
    const auto b = static_cast<unsigned char>(c);
    if (skip > 0) {
      --skip;
      continue;
    }
    if ((b & 0x93) == 0x10) {
      skip = 3;  // the first byte of an automatic status back block
      continue;
    }
    if ((b & 0x90) == 0) return true;
  }
  return false;
}

namespace {

// No status request: what a printer behind a spooler answers reaches no one.
AttemptOutcome attempt_queue_job(const OutboxJob& job, std::string_view queue, const AnswerWait& wait,
                                 const std::atomic<bool>& stop, std::size_t* bytes_sent) {
  // The queue's own wait limit and the stop flag are passed through, and the trace counts the
  // bytes the system took, which sets may_have_printed on failure.
  const QueueDestination to(queue, wait.queue);
  JobTrace trace;
  const auto got = to.submit({banner_block(job), job.bytes}, &trace, &stop);
  if (bytes_sent) *bytes_sent = trace.bytes;
  AttemptOutcome out;
  switch (got.fault) {
    case platform::QueueFault::none:
      out.kind = AttemptOutcome::Kind::delivered;
      break;
    // Delivered, yet with the system's reason in error, so the job carries why it still waits
    // there.
    case platform::QueueFault::unfinished:
      out.kind = AttemptOutcome::Kind::delivered;
      out.error = to.fault_text(got);
      break;
    case platform::QueueFault::missing:
    case platform::QueueFault::paused:
    case platform::QueueFault::refused:
    case platform::QueueFault::unavailable:
      out.kind = AttemptOutcome::Kind::failed;
      out.error = to.fault_text(got);
      out.may_have_printed = trace.bytes > 0;
      break;
  }
  return out;
}

}  // namespace

AttemptOutcome attempt_job(const OutboxJob& job, bool answers_before, const AnswerWait& wait,
                           const std::atomic<bool>& stop, std::size_t* bytes_sent) {
  // A queue address never touches a socket; every other address is treated as TCP and must parse.
  if (const auto queue = queue_of(job.address)) return attempt_queue_job(job, *queue, wait, stop, bytes_sent);
  AttemptOutcome out;
  // Each failure path sets kind and error on the same out, so a may_have_printed set after the
  // send survives into the returned failure.
  const auto failed = [&](std::string why) {
    out.kind = AttemptOutcome::Kind::failed;
    out.error = std::move(why);
    return out;
  };
  auto address = platform::parse_socket_address(job.address);
  if (!address) return failed("IP invalida: invalid socket address syntax");
  auto socket = platform::connect_tcp(*address, printer_connect_limit);
  if (!socket) return failed("No se pudo conectar a " + address->canonical + ": " + socket.error());

  // One write: a first segment of two bytes is what a busy print server drops.
  const std::string wire = attempt_bytes(job);
  std::size_t sent = 0;
  Status written = platform::send_all(socket.value(), wire, printer_stall_limit, &sent);
  if (bytes_sent) *bytes_sent = sent;
  // Any byte taken counts as possibly printed, even if the write then stalls; a failure before the
  // send leaves it false.
  out.may_have_printed = sent > 0;
  // Acknowledgement is awaited only after a full send; either failure aborts the socket and fails
  // the attempt with that error.
  if (written) written = platform::wait_acknowledged(socket.value(), printer_stall_limit);
  if (!written) {
    socket.value().abort();
    return failed(written.error());
  }

  // With the defaults, a printer known to answer gets 30 s and one that never has gets 3 s.
  const auto limit = answers_before ? wait.known : wait.unknown;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int skip = 0;
  char buf[64];
  while (!stop.load()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Each read waits at most one slice, so a stop is noticed within about 200 ms; left is
    // recomputed on each pass, so no slice runs past the deadline.
    auto got = platform::receive_some(socket.value(), buf, sizeof buf, std::min(left, answer_slice));
    if (!got) {
      socket.value().abort();
      return failed(got.error());
    }
    // No value means the slice ran out without data; the loop goes round to check stop and the
    // deadline.
    if (!got.value()) continue;
    if (*got.value() == 0) {
      // Closed without a word: a printer that never answers may do that after a job.
      if (answers_before) return failed("la impresora cerro la conexion sin confirmar el trabajo");
      out.kind = AttemptOutcome::Kind::delivered;
      return out;
    }
    // skip persists across reads, so a status block split over two reads is still passed over
    // whole.
    if (contains_status_answer(std::string_view(buf, *got.value()), skip)) {
      out.kind = AttemptOutcome::Kind::printed;
      out.answered = true;
      return out;
    }
  }
  // The stop is checked before the printer's kind, so an interrupted wait is always a failure,
  // even for a printer that never answers.
  if (stop.load()) {
    socket.value().abort();
    return failed("interrumpido al cerrar");
  }
  if (answers_before) {
    socket.value().abort();
    // Whole seconds, truncated: the default 30000 ms reads "30 s", and a 2500 ms limit would read
    // "2 s".
    return failed("la impresora no confirmo el trabajo en " + std::to_string(limit.count() / 1000) + " s");
  }
  out.kind = AttemptOutcome::Kind::delivered;
  return out;
}

}  // namespace kestro
