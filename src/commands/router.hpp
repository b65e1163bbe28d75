#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/args.hpp"
#include "common/call.hpp"
#include "common/job_trace.hpp"
#include "common/reply_once.hpp"

namespace kestro {

struct AppState;
class JobLog;
class Lanes;
class Outbox;
class OutboxStore;
class PageEvents;
struct OutboxJob;
struct PrinterFileLoad;
class ScanRuntime;

// What a command's handler gets: its decoder, the program's state and runtimes,
// the job log's trace of this call, and the call's one reply.
struct CommandCall {
  std::string_view name;
  const Args& args;
  const CallArgs& call_args;
  AppState& state;
  ScanRuntime* scan;
  Lanes* lanes;        // null: printer exchanges run on the calling thread
  Outbox* outbox;      // null: the outbox commands answer that there is none
  PageEvents* events;  // null: next_events answers that there are none
  std::shared_ptr<JobTrace> trace;
  ReplyOnce reply;
};

// One row of the command table.
struct Command {
  std::string_view name;
  // One line in the job log per call: what a support call after a lost ticket asks about.
  bool logged;
  void (*handler)(CommandCall& call);
};

// Every command the router knows, in the order the usage texts list them.
std::span<const Command> command_table();

// The command router: matches the command names and calls their handlers.
class Router {
 public:
  // `scan` may be null only in builds or tests that never scan. `log`, when
  // given, gets one line per logged command. `lanes`, when given, carries each
  // printer exchange on the lane of its printer, so the calling thread only
  // decodes, reads the list and chooses the printer, in call order; without
  // lanes the exchange runs on the calling thread before handle() returns.
  // Without `outbox` the outbox's commands answer that there is none; without
  // `events`, next_events does, and moves found by a ticket are told to no page.
  Router(AppState& state, ScanRuntime* scan, JobLog* log = nullptr, Lanes* lanes = nullptr,
         Outbox* outbox = nullptr, PageEvents* events = nullptr);

  // Returns false, without replying, when `name` is not one of the commands; the
  // caller then rejects with "Command {} not found". Otherwise `reply` has been
  // called, or will be called by a lane or a scan task, exactly once.
  bool handle(std::string_view name, const CallArgs& args, Reply reply) const;

 private:
  AppState& state_;
  ScanRuntime* scan_;
  JobLog* log_;
  Lanes* lanes_;
  Outbox* outbox_;
  PageEvents* events_;
};

// The start-up line for a printers.json that is there but gave no list, with
// the reader's message; nothing when the file loaded or is absent.
void log_printer_file_load(JobLog& log, const PrinterFileLoad& load);

// The start-up line for an outbox that could not be opened, with why; nothing when it opened.
void log_outbox_open(JobLog& log, const OutboxStore& store);
// One line per outbox state change but `sending`: where the job went and what became of it.
void log_job_change(JobLog& log, const OutboxJob& job);

}  // namespace kestro
