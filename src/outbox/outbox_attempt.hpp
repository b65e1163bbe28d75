// One attempt to print an outbox job: connect, send the banners, the job and
// a status request in one write, then wait for the printer's answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "outbox/outbox_store.hpp"

namespace kestro {

// "REDIRIGIDO DESDE {name}" and "REIMPRESIÓN — posible duplicado", as the
// job's banners say, one line each, in the job's code page; empty when none.
std::string banner_lines(const OutboxJob& job);

// What goes on the wire: ESC @ and the banners when there are any, the job's
// bytes, then GS r 1, which a printer answers only once it has processed
// everything before it.
std::string attempt_bytes(const OutboxJob& job);

// Finds the answer to GS r 1 in what a printer sent: a byte with bits 4 and 7
// clear. Automatic status back blocks (four bytes, the first 0xx1xx00) and
// other unasked bytes are passed over. `skip` carries a block's remainder
// from one read to the next.
bool contains_status_answer(std::string_view received, int& skip);

struct AttemptOutcome {
  enum class Kind { printed, delivered, failed };
  Kind kind = Kind::failed;
  std::string error;              // why it failed
  bool may_have_printed = false;  // some bytes were taken before it failed
  bool answered = false;          // the printer answered the status request
};

struct AnswerWait {
  // For a printer that has answered before: it is printing, so wait long.
  std::chrono::milliseconds known = std::chrono::seconds(30);
  // For one that never has: long enough for an answer to come.
  std::chrono::milliseconds unknown = std::chrono::seconds(3);
};

// Sends `job` to its address. Printed when the printer answered; delivered
// when every byte was acknowledged and a printer that has never answered
// (`answers_before` false) closed or stayed silent; failed otherwise. Stops
// waiting for the answer soon after `stop` is set (the job then failed).
AttemptOutcome attempt_job(const OutboxJob& job, bool answers_before, const AnswerWait& wait,
                           const std::atomic<bool>& stop, std::size_t* bytes_sent = nullptr);

}  // namespace kestro
