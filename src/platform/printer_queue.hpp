// The system's printer queues: CUPS on Linux, the spooler on Windows. A USB
// receipt printer is one of them, behind its maker's driver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestro::platform {

struct SystemQueue {
  std::string name;  // as the system shows it: what a printer record's `queue` holds
  bool is_default = false;
};

// The system's printer queues in its own order. The error is the system's text
// when its spooler cannot be asked.
Result<std::vector<SystemQueue>> list_queues();

// Why a raw job did not end printed, or what keeps a queue from printing.
enum class QueueFault {
  none,
  missing,      // no queue of that name
  paused,       // stopped by its administrator (cupsdisable, "Pause printing")
  refused,      // the system refused or gave up the job
  unfinished,   // taken, but not printed within the limit: it is still in the queue
  unavailable,  // the spooler itself could not be reached
};

struct QueueOutcome {
  QueueFault fault = QueueFault::none;
  std::string detail;     // the system's own words, when it gave any
  std::size_t bytes = 0;  // bytes the system took
};

// Submits the pieces, in order, as one job of raw data (the driver passes it
// through unchanged), titled `title`, and waits up to `finish_limit` for the
// system to report the job done: only then is the fault `none`. A paused queue
// gets no job. Once `stop` is set the wait ends early, the job still unfinished.
QueueOutcome print_raw(std::string_view queue, std::string_view title,
                       std::initializer_list<std::string_view> pieces, std::chrono::milliseconds finish_limit,
                       const std::atomic<bool>* stop = nullptr);

// What the system knows of a queue, without asking its printer.
struct QueueState {
  QueueFault fault = QueueFault::none;  // missing or unavailable; otherwise none
  std::string detail;
  bool paused = false;
  bool accepting = true;  // takes new jobs
  bool offline = false;   // the system reports its device offline or unreachable
  std::size_t jobs_waiting = 0;
  std::string message;  // the system's last word on the queue, when it has one
};
QueueState queue_state(std::string_view queue);

}  // namespace kestro::platform
