#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_trace.hpp"

namespace kestro {

// What a printer at one address says of itself, and the address's hardware
// address; none for what is not known.
struct PrinterIdentity {
  std::string ip;
  std::uint16_t port = 0;
  std::optional<std::string> maker;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<std::string> mac;
  bool operator==(const PrinterIdentity&) const = default;
};

// The longest answer to one GS I request that is read: the makers' are far shorter.
inline constexpr std::size_t max_information_bytes = 80;

// Takes one GS I answer out of `bytes`, the bytes received so far: the text
// between '_' and the NUL after it, with any bytes before the '_' (unasked
// status) skipped and blanks at either end trimmed. None while it is not
// complete; an empty text for an answer past max_information_bytes or an empty one.
std::optional<std::string> take_information(std::string_view bytes);

// Asks the printer at `ip`, `port` (an IPv4 address) for its maker, model and
// serial number with GS I on a fresh connection, one request at a time, each
// answer awaited for status_answer_limit, then reads the address's MAC from the
// neighbour table. Nothing is printed: after the first request that goes
// unanswered no more are sent, so a late answer is never read as the next one.
// Never fails: what could not be learnt stays none.
PrinterIdentity identify_printer(std::string_view ip, std::uint16_t port, JobTrace* trace = nullptr);

// identify_printers' reply: [{"ip":..,"port":..,"maker":..,"model":..,"serial":..,"mac":..}].
std::string identities_json(const std::vector<PrinterIdentity>& found);

}  // namespace kestro
