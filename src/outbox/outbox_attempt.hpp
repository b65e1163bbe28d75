// One attempt to print an outbox job: connect, send the banners, the job and
// a status request in one write, then wait for the printer's answer; or, for
// a printer behind a system queue, hand the banners and the job to the system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outbox/outbox_store.hpp"
#include "printers/printer_config.hpp"
#include "printing/destination.hpp"

namespace kestro {

// Where the outbox sends a printer's jobs, as a job's `address`: "{ip}:{port}",
// or "queue:{name}" for a printer behind a system queue (that queue's lane).
std::string outbox_address(const PrinterConfig& printer);
// The queue's name of a "queue:{name}" address; none for a TCP one.
std::optional<std::string_view> queue_of(std::string_view address);
// The lane a job for `address` runs on; empty when the address does not parse.
std::string outbox_lane(std::string_view address);

// "REDIRIGIDO DESDE {name}" and "REIMPRESIÓN — posible duplicado", as the
// job's banners say, one line each, in the job's code page; empty when none.
std::string banner_lines(const OutboxJob& job);

// ESC @ and the banners when there are any; empty when none.
std::string banner_block(const OutboxJob& job);

// What goes on the wire: the banner block, the job's bytes, then GS r 1, which
// a printer answers only once it has processed everything before it.
std::string attempt_bytes(const OutboxJob& job);

// Finds the answer to GS r 1 in what a printer sent: a byte with bits 4 and 7
// clear. Automatic status back blocks (four bytes, the first 0xx1xx00) and
// other unasked bytes are passed over. `skip` carries a block's remainder
// from one read to the next.
bool contains_status_answer(std::string_view received, int& skip);

struct AttemptOutcome {
  enum class Kind { printed, delivered, failed };
  Kind kind = Kind::failed;
  // Why it failed; for a job a system queue holds unprinted, why it waits there.
  std::string error;
  bool may_have_printed = false;  // some bytes were taken before it failed
  bool answered = false;          // the printer answered the status request
};

struct AnswerWait {
  // For a printer that has answered before: it is printing, so wait long.
  std::chrono::milliseconds known = std::chrono::seconds(30);
  // For one that never has: long enough for an answer to come.
  std::chrono::milliseconds unknown = std::chrono::seconds(3);
  // For a system queue: how long the system may take to report the job done.
  std::chrono::milliseconds queue = queue_finish_limit;
};

// Sends `job` to its address. Printed when the printer answered; delivered
// when every byte was acknowledged and a printer that has never answered
// (`answers_before` false) closed or stayed silent; failed otherwise. Stops
// waiting for the answer soon after `stop` is set (the job then failed).
//
// A queue's job is never printed: the system, not the printer, answers. It is
// delivered once the system took all of it, whether it reports the job done or
// still holds it (printer off: the error says so); the system keeps such a job
// and prints it later, so sending it again would print it twice (a stop ends
// the wait for the system the same way). A queue that is missing, paused,
// refusing or unreachable fails the attempt, with `may_have_printed` once the
// system had taken some of the job's bytes.
AttemptOutcome attempt_job(const OutboxJob& job, bool answers_before, const AnswerWait& wait,
                           const std::atomic<bool>& stop, std::size_t* bytes_sent = nullptr);

}  // namespace kestro
