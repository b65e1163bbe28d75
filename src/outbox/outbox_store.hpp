// The kitchen outbox: a durable queue of print jobs in SQLite beside
// printers.json. A job is committed (and synced) before its id is answered,
// and every state change is written before it is reported; memory holds
// nothing the database cannot give back at the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct sqlite3;

namespace kestro {

enum class JobState : std::uint8_t { queued, sending, printed, delivered, held, cancelled };

// "queued", "sending", "printed", "delivered", "held", "cancelled".
std::string_view to_string(JobState state);
std::optional<JobState> job_state_named(std::string_view name);

// A job as the store keeps it.
struct OutboxJob {
  std::string id;
  std::string bytes;     // the whole job as it goes on the wire, framing included
  std::string encoding;  // the code page of a text job's banners; empty for UTF-8
  std::string role;      // as the page asked
  std::string printer;   // name of the printer it is meant for now
  std::string address;   // that printer's "{ip}:{port}", or "queue:{name}" (see outbox_address)
  JobState state = JobState::queued;
  int attempts = 0;
  std::chrono::system_clock::time_point queued_at{};
  std::chrono::system_clock::time_point updated_at{};
  std::string last_error;
  // The banners of the next attempt: the printer it was first meant for, once
  // moved to another one, and whether an earlier attempt may have printed part.
  std::string redirected_from;
  bool maybe_printed = false;
};

// What a new job carries.
struct NewJob {
  std::string bytes;
  std::string encoding;
  std::string role;
  std::string printer;
  std::string address;
};

// The store's bounds on pending jobs (neither printed, delivered nor
// cancelled): a kitchen's worst evening with every printer off stays far below.
struct OutboxLimits {
  std::size_t pending_jobs = 500;
  std::size_t pending_bytes = 64u << 20;
};
// Printed, delivered and cancelled jobs are pruned once this old.
inline constexpr std::chrono::hours outbox_keep_finished{24};
// A job this old at start is not sent again by itself: it waits as held.
inline constexpr std::chrono::minutes outbox_stale_after{15};

// <application-data folder>/KestroPOS/outbox.sqlite3; none without that folder.
std::optional<std::filesystem::path> outbox_file_path();

// The SQLite database of the outbox. Safe to share between threads.
class OutboxStore {
 public:
  // Opens (creating it and its folder if need be) and checks the database. A
  // store that could not be opened, or found damaged, is not usable: every
  // call fails with "Error: cola de impresion no disponible: {why}".
  static OutboxStore open(const std::filesystem::path& file, OutboxLimits limits = {});
  // The same, never creating anything, and refusing every change: for support tools.
  static OutboxStore open_read_only(const std::filesystem::path& file);
  // A store with no database, for a till without an application-data folder.
  static OutboxStore unavailable(std::string why);

  OutboxStore(OutboxStore&&) noexcept;
  OutboxStore& operator=(OutboxStore&&) noexcept;
  ~OutboxStore();

  bool usable() const { return db_ != nullptr; }
  // Why the store is not usable, in its own words; empty when it is.
  const std::string& problem() const { return problem_; }

  // Stores a job as queued and returns its id once it is on disk. Refused past
  // the bounds above, with a text that says so.
  Result<std::string> add(const NewJob& job, std::chrono::system_clock::time_point now);

  Result<OutboxJob> get(std::string_view id) const;
  // Jobs not yet finished, oldest first, then the `finished` most recent
  // finished ones, newest first.
  Result<std::vector<OutboxJob>> list(std::size_t finished) const;
  // Jobs that may be sent now (queued or sending), oldest first.
  Result<std::vector<OutboxJob>> pending() const;

  // Writes the job's state, attempts, printer, error and banners as given.
  Status update(const OutboxJob& job, std::chrono::system_clock::time_point now);

  // Start of a run: a job left `sending` by a run that ended mid-attempt is
  // queued again with the duplicate banner (it may have printed part), and a
  // pending job queued before now - outbox_stale_after becomes held. Finished
  // jobs older than outbox_keep_finished are removed. Returns the jobs changed.
  Result<std::vector<OutboxJob>> resume(std::chrono::system_clock::time_point now);
  // Removes finished jobs older than outbox_keep_finished.
  Status prune(std::chrono::system_clock::time_point now);

  // Whether the printer at `address` has ever answered a status request sent
  // after a job (then a job there counts as printed only on its answer).
  bool answers_status(std::string_view address) const;
  Status set_answers_status(std::string_view address);

 private:
  OutboxStore(sqlite3* db, std::string problem, bool read_only, OutboxLimits limits = {});
  Result<OutboxJob> get_locked(std::string_view id) const;
  Error failed(std::string_view what) const;

  sqlite3* db_ = nullptr;
  std::string problem_;
  bool read_only_ = false;
  OutboxLimits limits_;
  std::unique_ptr<std::mutex> mutex_;
};

// The error text of an outbox that cannot be used.
std::string outbox_unavailable_text(std::string_view why);

// The page's record of a job: {"id","state","role","printer","attempts","queued_at","last_error"},
// queued_at in UTC as 2025-05-01T20:14:03.123Z.
std::string job_json(const OutboxJob& job);

}  // namespace kestro
