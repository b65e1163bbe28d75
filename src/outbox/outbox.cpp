/*
 * Keeps a persistent queue of print jobs in an OutboxStore and sends them from one scheduler
 * thread. queue() picks a printer by role, frames the bytes, stores the job and appends it to
 * waiting_. schedule() launches the oldest waiting job of each address that is neither busy nor
 * paused, on a lane through post_ or on a thread of its own. run_attempt() then sends the job, and
 * release() updates that address's back-off and the job's place in waiting_. mutex_ guards
 * waiting_, printers_state_, sending_, in_flight_, attempts_ and done_. Nothing is sent before
 * start(), and the destructor waits for every launched attempt.
 */
#include "outbox/outbox.hpp"

#include <algorithm>

#include "printing/code_page.hpp"
#include "printing/escpos.hpp"

namespace kestro {
namespace {

using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;

// The job's bytes as print_ticket puts them on the wire.
std::string framed(const PrintJob& job) {
  // Raw-byte jobs go out as given; text jobs get the initialise sequence, an optional table select
  // with the converted text, and the trailer.
  if (job.form == PrintJob::Form::bytes) return std::string(job.data);
  std::string wire(escpos::initialise);
  if (job.code_page) {
    // ESC t n selects the printer's character table, so the text that follows must already be
    // converted to that table.
    wire += {'\x1b', 't', static_cast<char>(escpos_table_number(*job.code_page))};
    wire += to_code_page(job.data, *job.code_page);
  } else {
    wire += job.data;
  }
  wire += escpos::job_trailer();
  return wire;
}

// Only these states refuse cancel; queued and sending are still open.
bool finished(JobState s) {
  return s == JobState::printed || s == JobState::delivered || s == JobState::cancelled;
}

}  // namespace

// One attempt handed to a lane: run, or, if the lane drops it unrun (it is
// closing), released so the outbox does not wait for it.
struct Outbox::Ticket {
  Ticket(Outbox& o, std::string i, std::string a) : outbox(o), id(std::move(i)), address(std::move(a)) {}
  // A lane that drops the work unrun destroys the ticket, and this release still clears busy and
  // lowers in_flight_; without it the destructor's wait would never end.
  ~Ticket() {
    if (!ran) outbox.release(id, address, false, false, "");
  }
  // A copy would release the same attempt twice.
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  void run() {
    // Set before running: run_attempt releases by itself, so the destructor must not release
    // again.
    ran = true;
    outbox.run_attempt(id);
  }
  Outbox& outbox;
  std::string id, address;
  bool ran = false;
};

Outbox::Outbox(OutboxStore& store, PrinterList& printers, OutboxTiming timing, Notify notify, LanePost post)
    : store_(store),
      printers_(printers),
      timing_(timing),
      notify_(std::move(notify)),
      post_(std::move(post)) {}

// Order matters: stop and wake the scheduler, join it so no attempt starts, wait until every
// launched attempt has released, then join the per-attempt threads.
Outbox::~Outbox() {
  stop_ = true;
  wake();
  if (scheduler_.joinable()) scheduler_.join();
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }
  for (auto& t : attempts_)
    if (t.joinable()) t.join();
}

void Outbox::wake() {
  { const std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

void Outbox::changed(const OutboxJob& job) {
  if (!notify_) return;
  try {
    notify_(job);
  } catch (...) {
    // The page misses one event; the job's state is on disk all the same.
  }
}

// A second call, or one on an unusable store, does nothing; waiting_ is filled before the
// scheduler thread starts.
void Outbox::start() {
  {
    const std::lock_guard lock(mutex_);
    if (started_ || !store_.usable()) return;
    started_ = true;
  }
  if (auto resumed = store_.resume(System::now()))
    for (const auto& job : resumed.value()) changed(job);
  if (auto pending = store_.pending()) {
    const std::lock_guard lock(mutex_);
    for (const auto& job : pending.value()) waiting_.push_back({job.id, job.address, job.queued_at});
  }
  scheduler_ = std::thread([this] { schedule(); });
}

// The first printer with the exact role wins, else the list's first: with A (role caja) and B
// (role cocina), role bar goes to A.
Result<std::string> Outbox::queue(const PrintJob& job, std::string_view role) {
  if (!store_.usable()) return make_error(outbox_unavailable_text(store_.problem()));
  NewJob record;
  {
    auto list = printers_.lock();
    if (list.poisoned()) return make_error(std::string(poisoned_lock_text));
    if (list->empty()) return make_error("No hay impresoras configuradas");
    const PrinterConfig* chosen = &list->front();
    for (const auto& p : *list)
      if (p.role == role) {
        chosen = &p;
        break;
      }
    // Copied while the list is locked: chosen points into that list.
    record.printer = chosen->name;
    record.address = outbox_address(*chosen);
  }
  record.role = std::string(role);
  record.bytes = framed(job);
  if (job.form == PrintJob::Form::text && job.code_page) record.encoding = code_page_name(*job.code_page);
  const auto now = System::now();
  // A failed store write returns its error, and nothing is added to waiting_.
  auto id = store_.add(record, now);
  if (!id) return id;
  OutboxJob queued;
  queued.id = id.value();
  queued.role = record.role;
  queued.printer = record.printer;
  queued.address = record.address;
  queued.queued_at = now;
  queued.updated_at = now;
  {
    const std::lock_guard lock(mutex_);
    // Appended at the end; retry inserts by queued_at instead.
    waiting_.push_back({queued.id, queued.address, now});
  }
  changed(queued);
  wake_.notify_all();
  return id;
}

Result<OutboxJob> Outbox::status(std::string_view id) const { return store_.get(id); }

Result<std::vector<OutboxJob>> Outbox::list() const { return store_.list(finished_shown); }

// The caller holds mutex_. A job is refused if the scheduler has launched it (sending_) or the
// store says it is sending.
Result<OutboxJob> Outbox::idle_job(std::string_view id) const {
  // Read under the lock: no attempt can start meanwhile, and one that ended
  // wrote its state before it let go of the job.
  auto found = store_.get(id);
  if (!found) return found;
  if (sending_.count(found.value().id) != 0 || found.value().state == JobState::sending)
    return make_error("Error: el trabajo " + found.value().id + " se esta enviando");
  return found;
}

Result<OutboxJob> Outbox::retry(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto found = idle_job(id);
  if (!found) return found;
  OutboxJob job = std::move(found).value();
  // A queued job only has its printer's pause ended: next_try equal to now is not later than now,
  // so the next pass launches it.
  if (job.state == JobState::queued) {
    // Waiting out its printer's pause: try that printer now.
    printers_state_[job.address].next_try = Steady::now();
    lock.unlock();
    wake_.notify_all();
    return job;
  }
  // Once sent, a job sent again may come out twice.
  if (job.state == JobState::printed || job.state == JobState::delivered) job.maybe_printed = true;
  job.state = JobState::queued;
  // The write comes before any change to waiting_, so a failed write leaves memory untouched.
  if (auto written = store_.update(job, System::now()); !written) return make_error(written.error());
  // Placed before the first entry queued later, keeping its old place in line: with entries queued
  // at 10, 20 and 30, a job queued at 15 goes between 10 and 20.
  const auto at = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const Waiting& w) { return w.queued_at > job.queued_at; });
  waiting_.insert(at, {job.id, job.address, job.queued_at});
  printers_state_[job.address].next_try = Steady::now();
  lock.unlock();
  changed(job);
  wake_.notify_all();
  return job;
}

Result<OutboxJob> Outbox::cancel(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto found = idle_job(id);
  if (!found) return found;
  OutboxJob job = std::move(found).value();
  if (finished(job.state))
    return make_error("Error: el trabajo " + job.id + " ya termino (" + std::string(to_string(job.state)) +
                      ")");
  const auto it =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == job.id; });
  // Taken out first so the scheduler cannot launch it, and put back if the write fails.
  std::optional<Waiting> taken;
  if (it != waiting_.end()) {
    taken = *it;
    waiting_.erase(it);
  }
  const JobState before = job.state;
  job.state = JobState::cancelled;
  if (auto written = store_.update(job, System::now()); !written) {
    if (taken) waiting_.push_back(*taken);
    job.state = before;
    return make_error(written.error());
  }
  lock.unlock();
  changed(job);
  return job;
}

void Outbox::schedule() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto now = Steady::now();
    // With no printer paused, the wait is bounded only by this hour or a notify.
    auto next = now + std::chrono::hours(1);
    std::set<std::string> seen;  // one job per printer: the oldest waiting
    std::vector<std::string> launch;
    for (const auto& w : waiting_) {
      // waiting_ order decides: with j1 and j2 at A and j3 at B paused for 5 s, only j1 starts and
      // the wait ends at B's next_try.
      if (!seen.insert(w.address).second) continue;
      Printer& p = printers_state_[w.address];
      if (p.busy) continue;
      if (p.failing && p.next_try > now) {
        next = std::min(next, p.next_try);
        continue;
      }
      // Marked before the lock is dropped, so retry and cancel refuse the job from here on.
      p.busy = true;
      sending_.insert(w.id);
      ++in_flight_;
      launch.push_back(w.id);
    }
    // Attempt threads that ended are joined here, so none piles up.
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      // A thread is joined only once its id is in done_, which it records as its last step.
      if (done_.count(it->get_id()) != 0) {
        done_.erase(it->get_id());
        it->join();
        it = attempts_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& id : launch) {
      const std::string address = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
                                    return w.id == id;
                                  })->address;
      const std::string lane = outbox_lane(address);
      // mutex_ is dropped around post_: a Ticket destroyed inside it calls release, which takes
      // mutex_.
      if (post_ && !lane.empty()) {
        lock.unlock();
        auto ticket = std::make_shared<Ticket>(*this, id, address);
        post_(lane, [ticket] { ticket->run(); });
        lock.lock();
      } else {
        attempts_.emplace_back([this, id] {
          run_attempt(id);
          const std::lock_guard done(mutex_);
          done_.insert(std::this_thread::get_id());
        });
      }
    }
    // After launching, rescan at once: launched printers are now busy, so the next pass only finds
    // new work or computes the wake time.
    if (!launch.empty()) continue;
    wake_.wait_until(lock, next);
  }
}

// Needs two printers of the job's role. It steps round them in list order from the current address
// (0 if none matches): with P0, P1 and P2 and the job at P1, it tries P2, then P0.
bool Outbox::redirect(OutboxJob& job) {
  std::vector<PrinterConfig> same_role;
  {
    auto list = printers_.lock();
    if (list.poisoned()) return false;
    for (const auto& p : *list)
      if (p.role == job.role) same_role.push_back(p);
  }
  if (same_role.size() < 2) return false;
  std::size_t here = 0;
  for (std::size_t i = 0; i < same_role.size(); ++i)
    if (outbox_address(same_role[i]) == job.address) here = i;
  const auto now = Steady::now();
  for (std::size_t step = 1; step < same_role.size(); ++step) {
    // Candidates at the job's own address are skipped; the job is changed only on success.
    const PrinterConfig& next = same_role[(here + step) % same_role.size()];
    const std::string address = outbox_address(next);
    if (address == job.address) continue;
    {
      const std::lock_guard lock(mutex_);
      const auto it = printers_state_.find(address);
      // One that has failed as long is no better: the job waits where it is.
      if (it != printers_state_.end() && it->second.failing &&
          now - it->second.failing_since >= timing_.redirect_after)
        continue;
    }
    job.redirected_from = job.printer;
    job.printer = next.name;
    job.address = address;
    return true;
  }
  return false;
}

void Outbox::follow_moves(PrinterSearch search) { search_ = std::move(search); }

// By printer name: if any entry of that name has the job's address, nothing moves; otherwise the
// first such entry's address is taken.
bool Outbox::follow(OutboxJob& job) {
  std::optional<std::string> to;
  {
    auto list = printers_.lock();
    if (list.poisoned()) return false;
    for (const auto& p : *list) {
      if (p.name != job.printer) continue;
      const std::string address = outbox_address(p);
      if (address == job.address) return false;  // still there
      if (!to) to = address;
    }
  }
  if (!to) return false;  // a printer no longer in the list: the job stays where it was meant to go
  job.address = *to;
  return true;
}

void Outbox::look_for_moved(const OutboxJob& job) {
  // Skipped with no scan set or when queue_of gives a value for the address.
  if (search_.scan == nullptr || queue_of(job.address)) return;
  std::optional<PrinterConfig> record;
  {
    auto list = printers_.lock();
    if (list.poisoned()) return;
    for (const auto& p : *list)
      if (p.name == job.printer && p.mac && outbox_address(p) == job.address) record = p;
  }
  if (!record) return;
  // Found, the list and printers.json take the new address and the next attempt follows it.
  if (auto socket = reach_printer(*record, &search_); socket) socket.value().close();
}

bool Outbox::failing_long(const std::string& address) {
  const std::lock_guard lock(mutex_);
  const auto it = printers_state_.find(address);
  return it != printers_state_.end() && it->second.failing &&
         Steady::now() - it->second.failing_since >= timing_.redirect_after;
}

// Neither flag (dropped ticket, skipped job, redirect) leaves the back-off as it was.
void Outbox::release(const std::string& id, const std::string& address, bool succeeded, bool failed,
                     const std::string& moved_to) {
  {
    const std::lock_guard lock(mutex_);
    sending_.erase(id);
    Printer& p = printers_state_[address];
    p.busy = false;
    const auto now = Steady::now();
    if (succeeded) {
      p.failing = false;
      p.pause = std::chrono::milliseconds(0);
    } else if (failed) {
      if (!p.failing) {
        p.failing = true;
        p.failing_since = now;
        p.pause = timing_.first_pause;
      } else {
        // The pause doubles per failure up to max_pause: with first_pause 2 s and max_pause 10 s,
        // the pauses run 2, 4, 8, 10, 10.
        p.pause = std::min(p.pause * 2, timing_.max_pause);
      }
      p.next_try = now + p.pause;
    }
    const auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == id; });
    if (it != waiting_.end()) {
      // A moved job keeps its place in line under the new address; a failed one stays for after
      // the pause.
      if (!moved_to.empty())
        it->address = moved_to;
      else if (succeeded)
        waiting_.erase(it);
    }
    --in_flight_;
    // Told under the lock: once the destructor sees nothing in flight, no
    // thread is still inside these.
    idle_.notify_all();
    wake_.notify_all();
  }
}

void Outbox::run_attempt(std::string id) {
  auto found = store_.get(id);
  // While stopping, the waiting entry is kept; otherwise it is dropped.
  if (!found || stop_ ||
      (found.value().state != JobState::queued && found.value().state != JobState::sending)) {
    // Gone, finished meanwhile, or the program is closing: nothing to send.
    std::string address;
    {
      const std::lock_guard lock(mutex_);
      const auto it =
          std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == id; });
      if (it != waiting_.end()) {
        address = it->address;
        if (!stop_) waiting_.erase(it);
      }
    }
    release(id, address, false, false, "");
    return;
  }
  OutboxJob job = std::move(found).value();
  const std::string address = job.address;

  // The job's printer is at another address now, or has failed for long (its
  // jobs then go to the next printer of their role): it waits its turn there.
  if (follow(job) || (failing_long(address) && redirect(job))) {
    if (store_.update(job, System::now())) {
      changed(job);
      release(id, address, false, false, job.address);
      return;
    }
    job = store_.get(id).value();
  }

  job.state = JobState::sending;
  ++job.attempts;
  // Written as sending before the printer is tried; a failed write counts as a failure and pauses
  // the printer.
  if (auto written = store_.update(job, System::now()); !written) {
    release(id, address, false, true, "");
    return;
  }
  changed(job);

  // Only a printed outcome records that the address answers status.
  const bool answers = store_.answers_status(address);
  const AttemptOutcome outcome = attempt_job(job, answers, timing_.answer, stop_);
  switch (outcome.kind) {
    case AttemptOutcome::Kind::printed:
      job.state = JobState::printed;
      job.last_error.clear();
      if (!answers) store_.set_answers_status(address);
      break;
    case AttemptOutcome::Kind::delivered:
      job.state = JobState::delivered;
      job.last_error = outcome.error;  // a system queue that holds the job says why
      break;
    case AttemptOutcome::Kind::failed:
      job.state = JobState::queued;
      job.last_error = outcome.error;
      // Once set, maybe_printed stays set across later attempts.
      job.maybe_printed = job.maybe_printed || outcome.may_have_printed;
      break;
  }
  const bool failed = outcome.kind == AttemptOutcome::Kind::failed;
  // The search runs only when nothing may have printed.
  if (failed && !stop_ && !outcome.may_have_printed) look_for_moved(job);
  std::string moved_to;
  // failing_long reads the state from before this failure, so a printer's first failure never
  // redirects.
  if (failed && !stop_ && failing_long(address) && redirect(job)) moved_to = job.address;
  // If the write fails, moved_to is cleared, so waiting_ keeps the old address, as the store does.
  if (auto written = store_.update(job, System::now()); written)
    changed(job);
  else
    moved_to.clear();
  // Printed and delivered both count as success and clear the back-off.
  release(id, address, !failed, failed, moved_to);
}

}  // namespace kestro
