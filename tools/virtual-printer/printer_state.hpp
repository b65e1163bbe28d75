#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestro::vprinter {

enum class PaperSupply : std::uint8_t { ok, near_end, out };

// Off, a printer either refuses connections (its board is up, the printer is
// not) or never answers them (switched off at the wall).
enum class Power : std::uint8_t { on, off, off_silent };

// What the printer would report of itself, and whether it answers at all.
struct PrinterState {
  PaperSupply paper = PaperSupply::ok;
  bool cover_open = false;
  bool error = false;            // an auto-cutter error
  bool drawer_open = false;      // drawer connector pin 3 high
  bool silent = false;           // takes status requests but never answers, as some printers do
  bool no_print_status = false;  // takes GS r and GS ( H but never answers them
  Power power = Power::on;
  unsigned restarts = 0;  // each change is one restart
  bool operator==(const PrinterState&) const = default;

  // Offline printers take jobs into their buffer and print nothing.
  bool prints() const { return paper != PaperSupply::out && !cover_open && !error; }
};

// Reads words such as "paper-level=near-end cover-open drawer-open", split by
// blanks or lines; the words are the command line's options without their
// leading dashes: paper-level=ok|near-end|out, cover-open, error,
// drawer-open, no-status, no-print-status; and power=on|off|off-silent,
// restarts=N.
// An empty text is the ready state.
Result<PrinterState> parse_state(std::string_view text);

// One word per set condition, "ready" when there is none.
std::string describe(const PrinterState& state);

// The answer to DLE EOT n (1 printer, 2 offline cause, 3 error cause, 4 paper
// sensor); none for any other n.
std::optional<std::uint8_t> status_answer(const PrinterState& state, int n);

// The answer to GS r n (1 or 49 paper sensors, 2 or 50 drawer connector);
// none for any other n. Bit 4 is clear, unlike a DLE EOT answer.
std::optional<std::uint8_t> paper_answer(const PrinterState& state, int n);

// The answer to GS ( H function 48: 37 22, the four ID bytes, NUL.
std::string process_id_answer(std::string_view id);

// What the printer says of itself through GS I.
struct Identity {
  std::string maker = "KESTRO";
  std::string model = "KVP-80";
  std::string serial = "KVP00001";
  std::string firmware = "1.00 ESC/POS";
};

// The answer to GS I n: one byte for the model, type and ROM version IDs (n 1
// to 3, or 49 to 51); "_" text NUL for the firmware version, maker, model,
// serial number and fonts (n 65 to 69); none for any other n.
std::optional<std::string> identity_answer(const Identity& identity, int n);

// Requests that a printer answers, found in a job's bytes as they arrive.
enum class RequestKind : std::uint8_t {
  status,      // DLE EOT n: real time, answered as it arrives
  identity,    // GS I n
  paper,       // GS r n: answered once everything before it is processed
  process_id,  // GS ( H fn 48: the same, with the four ID bytes sent back
};

struct Request {
  RequestKind kind = RequestKind::status;
  int n = 0;
  std::string id;       // a process ID's four bytes
  std::size_t end = 0;  // the offset in the connection's bytes just past the request
  std::size_t size = 0;
};

// Finds requests in a connection's bytes across reads. It does not parse the
// job: bytes inside another command's data can look like a request, as on a
// printer that watches its input for real-time commands.
class RequestScanner {
 public:
  std::vector<Request> feed(std::string_view bytes);

 private:
  std::string partial_;  // the start of a request, up to the last read
  std::size_t offset_ = 0;
};

// True when `bytes` is nothing but requests: a query, not a job.
bool only_requests(std::string_view bytes);

// The state at start, changed while running through a control file: when the
// file is there its words are the whole state, read afresh at every request.
class StateSource {
 public:
  StateSource(PrinterState initial, std::optional<std::filesystem::path> file, std::ostream& log);

  PrinterState current();

 private:
  PrinterState state_;
  std::optional<std::filesystem::path> file_;
  std::ostream& log_;
  std::string last_text_;
  bool read_once_ = false;
};

}  // namespace kestro::vprinter
