#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/job_trace.hpp"
#include "common/result.hpp"

namespace kestro {

// A printer answers a real-time status request within milliseconds; one that
// says nothing for this long is taken to give no status at all.
inline constexpr std::chrono::milliseconds status_answer_limit{1000};

enum class PaperLevel : std::uint8_t { ok, near_end, out };

// What the printer said of itself through DLE EOT 1 to 4.
struct PrinterStatus {
  bool online = false;
  bool cover_open = false;
  PaperLevel paper = PaperLevel::ok;
  bool error = false;        // a mechanical, cutter or unrecoverable error
  bool drawer_open = false;  // the drawer connector's level (pin 3 high)
  bool operator==(const PrinterStatus&) const = default;
};

// The answers to DLE EOT 1, 2, 3 and 4, in that order.
using StatusAnswers = std::array<std::uint8_t, 4>;

// Whether `answer` has the fixed bits every status byte carries (bits 1 and 4
// set, 0 and 7 clear); anything else is an echo or some other protocol.
bool is_status_byte(std::uint8_t answer);

// Reads the four answers; each has passed is_status_byte().
PrinterStatus decode_status(const StatusAnswers& answers);

// "ok", "near_end" or "out".
std::string_view to_string(PaperLevel paper);

// The reply object: {"online":..,"cover_open":..,"paper":"..","error":..,"drawer_open":..}.
std::string status_json(const PrinterStatus& status);

// Asks the printer at `ip`, `port` for its status: a fresh connection (5 s
// limit), DLE EOT 1 to 4 one at a time, each answer awaited for
// status_answer_limit. Errors are framed as print_test's ("Error: ..."); a
// printer that does not answer gives "Error: Sin estado de {address}: ...".
// Nothing but the four requests is sent, so a job in progress is not disturbed.
Result<PrinterStatus> printer_status(std::string_view ip, std::uint16_t port, JobTrace* trace = nullptr);

}  // namespace kestro
