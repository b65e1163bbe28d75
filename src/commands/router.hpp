#pragma once

#include <string_view>

#include "common/call.hpp"

namespace kestro {

struct AppState;
class JobLog;
class Outbox;
struct PrinterFileLoad;
class ScanRuntime;

// The command router: matches the command names and calls their handlers.
class Router {
 public:
  // `scan` may be null only in builds or tests that never scan. `log`, when
  // given, gets one line per printer command and set_printers. Without
  // `outbox` the outbox commands answer that there is none.
  Router(AppState& state, ScanRuntime* scan, JobLog* log = nullptr, Outbox* outbox = nullptr);

  // Returns false, without replying, when `name` is not one of the commands; the
  // caller then rejects with "Command {} not found". Otherwise `reply` has been
  // called, or will be called by a scan task, exactly once.
  bool handle(std::string_view name, const CallArgs& args, Reply reply) const;

 private:
  AppState& state_;
  ScanRuntime* scan_;
  JobLog* log_;
  Outbox* outbox_;
};

// The start-up line for a printers.json that is there but gave no list, with
// the reader's message; nothing when the file loaded or is absent.
void log_printer_file_load(JobLog& log, const PrinterFileLoad& load);

class OutboxStore;
struct OutboxJob;
// The start-up line for an outbox that could not be opened, with why; nothing when it opened.
void log_outbox_open(JobLog& log, const OutboxStore& store);
// One line per outbox state change but `sending`: where the job went and what became of it.
void log_job_change(JobLog& log, const OutboxJob& job);

}  // namespace kestro
