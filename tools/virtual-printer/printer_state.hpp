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

// What the printer would report of itself, and whether it answers at all.
struct PrinterState {
  PaperSupply paper = PaperSupply::ok;
  bool cover_open = false;
  bool error = false;        // an auto-cutter error
  bool drawer_open = false;  // drawer connector pin 3 high
  bool silent = false;       // takes status requests but never answers, as some printers do
  bool operator==(const PrinterState&) const = default;

  // Offline printers take jobs into their buffer and print nothing.
  bool prints() const { return paper != PaperSupply::out && !cover_open && !error; }
};

// Reads words such as "paper-level=near-end cover-open drawer-open", split by
// blanks or lines; the words are the command line's options without their
// leading dashes: paper-level=ok|near-end|out, cover-open, error,
// drawer-open, no-status.
// An empty text is the ready state.
Result<PrinterState> parse_state(std::string_view text);

// One word per set condition, "ready" when there is none.
std::string describe(const PrinterState& state);

// The answer to DLE EOT n (1 printer, 2 offline cause, 3 error cause, 4 paper
// sensor); none for any other n.
std::optional<std::uint8_t> status_answer(const PrinterState& state, int n);

// Finds DLE EOT n in a job's bytes as they arrive, across reads.
class StatusRequests {
 public:
  // The n of every request completed by `bytes`, in order.
  std::vector<int> feed(std::string_view bytes);

 private:
  int matched_ = 0;  // 1 after DLE, 2 after DLE EOT
};

// True when `bytes` is nothing but DLE EOT n requests: a status query, not a job.
bool only_status_requests(std::string_view bytes);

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
