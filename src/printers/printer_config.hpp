#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poisonable_mutex.hpp"
#include "common/result.hpp"

namespace kestro {

// One configured printer. Member order is the order of every JSON form written.
// With `queue` the printer is that system printer queue (a USB printer behind its
// maker's driver) and `ip` and `port` are not used; it is written only when set.
struct PrinterConfig {
  std::string ip;
  std::uint16_t port = 0;
  std::string name;
  std::string role;
  // The system queue the printer is behind (a USB printer with its maker's
  // driver); when set, jobs go there and ip/port are not used.
  std::optional<std::string> queue = std::nullopt;
  // The printer's hardware address, by which a printer that the router gave
  // another address is found again; optional, and written only when set.
  std::optional<std::string> mac = std::nullopt;

  bool operator==(const PrinterConfig&) const = default;
};

// The printers in use, behind the lock that every user of the list takes.
using PrinterList = PoisonableMutex<std::vector<PrinterConfig>>;

// Reads a whole printer list (the file's text, or the `printers` argument as
// compact JSON text). The error is the reader's message, e.g. "missing field `ip`".
Result<std::vector<PrinterConfig>> parse_printer_list(std::string_view text);

// The same reader over a JSON value already parsed (the `printers` argument),
// walked as if it were text, without writing it out again: the messages are
// the file reader's, nesting past 128 levels stops the walk, and a negative
// zero stays the negative integer the file reader refuses. Only duplicate
// members cannot show, as the value has kept the last of them.
Result<std::vector<PrinterConfig>> read_printer_list(const nlohmann::json& value);

// The file layout: two-space indent, LF only, no line break after `]`, `[]` when empty.
std::string render_printer_list(const std::vector<PrinterConfig>& list);

// The reply of get_printers: compact JSON, members in the order ip, port, name, role
// (then queue and mac, when set).
std::string render_printer_list_compact(const std::vector<PrinterConfig>& list);

}  // namespace kestro
