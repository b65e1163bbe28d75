// The outbox's worker: takes jobs from the store, one printer at a time per
// address, retries with a growing pause while a printer refuses, is silent,
// busy, resets or stalls, moves a job to the next printer of its role once
// its printer has failed for long, and writes each state change before it
// tells the page.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "outbox/outbox_attempt.hpp"
#include "outbox/outbox_store.hpp"
#include "printers/printer_config.hpp"
#include "printing/print_commands.hpp"
#include "printing/printer_moves.hpp"

namespace kestro {

struct OutboxTiming {
  std::chrono::milliseconds first_pause = std::chrono::seconds(1);  // doubled after each failure
  std::chrono::milliseconds max_pause = std::chrono::seconds(30);
  // A printer failing this long sends its jobs to the next printer of their role.
  std::chrono::milliseconds redirect_after = std::chrono::seconds(60);
  AnswerWait answer;
};

class Outbox {
 public:
  // Told of every state change, after it was written; from any thread.
  using Notify = std::function<void(const OutboxJob&)>;
  // Runs `work` on the printer lane `lane` (the canonical address, or a
  // system queue's "queue:{name}"), where the other exchanges with that
  // printer run, one at a time. Work it drops unrun counts as an attempt that
  // did not start. Null runs each attempt on a thread of its own.
  using LanePost = std::function<void(const std::string& lane, std::function<void()> work)>;

  Outbox(OutboxStore& store, PrinterList& printers, OutboxTiming timing = {}, Notify notify = {},
         LanePost post = {});
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Where a printer with a `mac` that a job cannot reach is looked for (as
  // print_ticket looks for it); set before start(). Without it a job follows
  // only the address the list gives its printer.
  void follow_moves(PrinterSearch search);

  // Resumes the store (see OutboxStore::resume) and starts sending. Once.
  void start();

  // Frames the job as print_ticket would, chooses the printer of `role` as it
  // does, and stores the job: its id, once it is on disk.
  Result<std::string> queue(const PrintJob& job, std::string_view role);
  Result<OutboxJob> status(std::string_view id) const;
  // The jobs not yet finished, then the last few finished.
  Result<std::vector<OutboxJob>> list() const;
  // Sends the job again now: a held, cancelled, delivered or printed one as a
  // new attempt (marked as a possible duplicate once it was sent), a waiting
  // one without its pause. Not a job being sent.
  Result<OutboxJob> retry(std::string_view id);
  // Cancels a job that waits (queued or held).
  Result<OutboxJob> cancel(std::string_view id);

  // How many finished jobs list() shows.
  static constexpr std::size_t finished_shown = 20;

 private:
  struct Printer {
    std::chrono::steady_clock::time_point failing_since{};
    std::chrono::steady_clock::time_point next_try{};
    std::chrono::milliseconds pause{0};
    bool failing = false;
    bool busy = false;
  };
  struct Waiting {
    std::string id;
    std::string address;
    std::chrono::system_clock::time_point queued_at;
  };

  struct Ticket;
  // The job, unless an attempt is sending it. Called with mutex_ held.
  Result<OutboxJob> idle_job(std::string_view id) const;
  void schedule();
  void run_attempt(std::string id);
  // Moves the job to the next printer of its role that has not failed as
  // long; false when there is none.
  bool redirect(OutboxJob& job);
  bool failing_long(const std::string& address);
  // The job's printer has another address in the list now (the page set a new
  // list, or a search found it by its MAC): the job takes it. False when not.
  bool follow(OutboxJob& job);
  // After an attempt that could not reach a printer with a `mac`: one search for it.
  void look_for_moved(const OutboxJob& job);
  // Ends an attempt at `address`: frees it, moves its pause, and takes the job
  // off the queue when it succeeded or puts it on `moved_to`.
  void release(const std::string& id, const std::string& address, bool succeeded, bool failed,
               const std::string& moved_to);
  void changed(const OutboxJob& job);
  void wake();

  OutboxStore& store_;
  PrinterList& printers_;
  OutboxTiming timing_;
  Notify notify_;
  LanePost post_;
  PrinterSearch search_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Waiting> waiting_;   // queue order
  std::set<std::string> sending_;  // ids in flight
  std::map<std::string, Printer, std::less<>> printers_state_;
  std::atomic<bool> stop_{false};
  bool started_ = false;
  std::thread scheduler_;
  std::vector<std::thread> attempts_;  // when no lane is given
  std::set<std::thread::id> done_;     // of those, the ones that ended
  std::size_t in_flight_ = 0;
  std::condition_variable idle_;
};

}  // namespace kestro
