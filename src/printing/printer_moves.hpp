#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_trace.hpp"
#include "common/result.hpp"
#include "platform/neighbours.hpp"
#include "printers/printer_config.hpp"

namespace kestro {

class ScanRuntime;
namespace platform {
class Socket;
}

// A configured printer found at a new address.
struct PrinterMove {
  std::string name;
  std::string from;  // the old ip
  std::string to;    // the new ip
  std::uint16_t port = 0;
};

// Where a printer that is not at its address is looked for, the list that
// keeps its new address, and who hears of a move.
struct PrinterSearch {
  ScanRuntime* scan = nullptr;      // the runtime whose /24 is scanned
  PrinterList* printers = nullptr;  // updated and saved after a move
  std::function<void(const PrinterMove&)> moved;
};

// The addresses of `reached` at which `table` puts `mac` (canonical), in the order of `reached`.
std::vector<std::string> addresses_of_mac(const std::vector<platform::Neighbour>& table, std::string_view mac,
                                          const std::vector<std::string>& reached);

// A connection to `printer` for a job, as connect_printer() gives it. A
// printer whose record has a `mac` and that is not at its address (nothing
// answers there, or a printer with another MAC does) is looked for by that MAC:
// first at the addresses where the neighbour table has it, then with one scan
// of the /24 that `search->scan` scans, on the printer's port. Found at exactly
// one address, the connection is to that address and `printer.ip` takes it, as
// do the entries of `search->printers` that are still this record (the list is
// then saved as set_printers saves it); the trace's note says "moved from {} to
// {}" and `search->moved`, when set, is told. Found at several, or nowhere,
// nothing moves, the note says so, and the error is the one at the recorded
// address. Without a `mac` (or a MAC that is not one) or without a search, it
// is connect_printer() alone.
Result<platform::Socket> reach_printer(PrinterConfig& printer, const PrinterSearch* search,
                                       JobTrace* trace = nullptr);

}  // namespace kestro
