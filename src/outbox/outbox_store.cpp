/*
 * Keeps outbox jobs, and what is learned about each printer, in a SQLite file guarded by one mutex
 * per store. open creates the folder, opens the file and runs prepare. prepare checks integrity
 * and version, switches to WAL with full sync, and creates the tables on a fresh file. Any problem
 * yields an unavailable store, and most of its calls return that problem as an error. add checks
 * the pending limits and prunes old finished jobs in one transaction, update rewrites a job's
 * mutable columns, and resume requeues cut-short attempts and holds stale queued jobs. Statement
 * wraps each query so it is finalised on every return path.
 */
#include "outbox/outbox_store.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <utility>

#include "common/utc_time.hpp"
#include "platform/paths.hpp"

namespace kestro {
namespace {

using Clock = std::chrono::system_clock;

constexpr int schema_version = 1;

// The job table and what the lanes learn of each printer. Times are
// milliseconds since 1970 in UTC.
constexpr const char* schema_sql = R"(
CREATE TABLE IF NOT EXISTS jobs (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  bytes BLOB NOT NULL,
  encoding TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL,
  printer TEXT NOT NULL,
  address TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('queued','sending','printed','delivered','held','cancelled')),
  attempts INTEGER NOT NULL DEFAULT 0,
  queued_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_error TEXT NOT NULL DEFAULT '',
  redirected_from TEXT NOT NULL DEFAULT '',
  maybe_printed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS jobs_by_state ON jobs (state, updated_at);
CREATE TABLE IF NOT EXISTS printers (
  address TEXT PRIMARY KEY,
  answers_status INTEGER NOT NULL DEFAULT 0
);
)";

// The column order here is the index order read_job uses; a new column goes at the end and is read
// at the next index.
constexpr const char* job_columns =
    "id, bytes, role, printer, address, state, attempts, queued_at, updated_at, last_error, "
    "redirected_from, maybe_printed, encoding";

// Held jobs count as pending, so they take room under add's limits and show first in list;
// pending() returns only queued and sending jobs.
constexpr const char* pending_states = "('queued','sending','held')";
constexpr const char* finished_states = "('printed','delivered','cancelled')";

// Truncates to whole milliseconds, as the time columns store them, so a time read back through
// from_ms loses any sub-millisecond part.
long long to_ms(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Clock::time_point from_ms(long long ms) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

// One prepared statement, finalised on every path.
class Statement {
 public:
  // A failed prepare leaves rc_ set, and since bind and step check rc_ first, every later bind
  // does nothing and step returns that code.
  Statement(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr);
  }
  // sqlite3_finalize accepts a null handle, so a statement that never prepared is still destroyed
  // without error.
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  void bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before step runs.
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind_blob(int i, std::string_view bytes) {
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_blob(s_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, long long v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(s_, i, v);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    // SQLITE_ROW is let through so step can be called again for the next row. After SQLITE_DONE or
    // an error, the stored code is returned and the statement is not stepped again.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) return rc_;
    rc_ = sqlite3_step(s_);
    return rc_;
  }
  long long integer(int col) const { return sqlite3_column_int64(s_, col); }
  std::string text(int col) const {
    // Read as a blob rather than as text, so zero bytes inside job bytes survive; a NULL or empty
    // value yields an empty string.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Only success is reported; the error message stays on the connection for message_of to read.
bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A state name this code does not know is read as held, so such a job shows as one that waits.
OutboxJob read_job(const Statement& s) {
  OutboxJob j;
  j.id = s.text(0);
  j.bytes = s.text(1);
  j.role = s.text(2);
  j.printer = s.text(3);
  j.address = s.text(4);
  j.state = job_state_named(s.text(5)).value_or(JobState::held);
  j.attempts = static_cast<int>(s.integer(6));
  j.queued_at = from_ms(s.integer(7));
  j.updated_at = from_ms(s.integer(8));
  j.last_error = s.text(9);
  j.redirected_from = s.text(10);
  j.maybe_printed = s.integer(11) != 0;
  j.encoding = s.text(12);
  return j;
}

// Four words from random_device, each printed as eight hex digits, give a 32-digit id plus the
// terminator. The mutex serialises use of the shared device across threads.
std::string new_job_id() {
  static std::mutex mutex;
  static std::random_device device;
  std::array<unsigned, 4> words{};
  {
    const std::lock_guard lock(mutex);
    for (auto& w : words) w = device();
  }
  char text[33];
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x", words[0], words[1], words[2], words[3]);
  return text;
}

// A null connection means sqlite3_open_v2 could not allocate one, which is why the fallback text
// speaks of memory.
std::string message_of(sqlite3* db) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return m ? m : "out of memory";
}

// Sets the store up on an open connection: its journal, its check, its
// tables. The text says what is wrong; empty when all is well.
std::string prepare(sqlite3* db, bool read_only) {
  // Waits up to 5 s for a lock held by another connection, such as a reading tool, before a
  // statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // The database is the till's own; nothing in it may run code of its own.
  exec(db, "PRAGMA trusted_schema=OFF");
  {
    // quick_check answers one row "ok" when sound, and otherwise rows of problems; only the first
    // row is read here.
    Statement check(db, "PRAGMA quick_check");
    if (check.step() != SQLITE_ROW) return message_of(db);
    if (std::string verdict = check.text(0); verdict != "ok") {
      // One line, for the job log and the page.
      for (auto& c : verdict)
        if (c == '\n') c = ' ';
      return "la base de datos esta danada: " + verdict;
    }
  }
  long long version = 0;
  {
    Statement v(db, "PRAGMA user_version");
    if (v.step() != SQLITE_ROW) return message_of(db);
    version = v.integer(0);
  }
  // A newer file is refused rather than read with columns this code may not know.
  if (version > schema_version)
    return "la base de datos es de una version posterior (" + std::to_string(version) + ")";
  // A read-only open never creates tables or changes the journal: version 0 means there is no
  // outbox there.
  if (read_only) return version == schema_version ? "" : "la base de datos no tiene cola de impresion";
  // WAL with a sync at every commit: a job whose id was answered is on disk,
  // through kill -9 and a power cut alike, and a support tool can read while
  // the window writes.
  {
    // journal_mode answers with the mode in effect, so anything but "wal" means the switch did not
    // take.
    Statement wal(db, "PRAGMA journal_mode=WAL");
    if (wal.step() != SQLITE_ROW || wal.text(0) != "wal")
      return "no se pudo activar el diario WAL: " + message_of(db);
  }
  if (!exec(db, "PRAGMA synchronous=FULL")) return message_of(db);
  // The tables and the version are written inside one write transaction, so a fresh file gets both
  // or neither.
  if (version == 0) {
    if (!exec(db, "BEGIN IMMEDIATE")) return message_of(db);
    if (!exec(db, schema_sql) || !exec(db, "PRAGMA user_version=1")) {
      std::string why = message_of(db);
      exec(db, "ROLLBACK");
      return why;
    }
    if (!exec(db, "COMMIT")) return message_of(db);
  }
  // A file of the right version made by someone else is no outbox either.
  Statement t(db, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN ('jobs','printers')");
  // Both tables are counted by name: a version-1 file missing either one reads as no outbox.
  if (t.step() != SQLITE_ROW) return message_of(db);
  if (t.integer(0) != 2) return "la base de datos no tiene cola de impresion";
  return "";
}

}  // namespace

// Every enumerator has a case; the trailing return covers only a value outside the enum and maps
// it to held, as read_job does.
std::string_view to_string(JobState state) {
  switch (state) {
    case JobState::queued:
      return "queued";
    case JobState::sending:
      return "sending";
    case JobState::printed:
      return "printed";
    case JobState::delivered:
      return "delivered";
    case JobState::held:
      return "held";
    case JobState::cancelled:
      return "cancelled";
  }
  return "held";
}

// The inverse of to_string, trying each state in turn; names must match exactly, and an unknown
// one gives none.
std::optional<JobState> job_state_named(std::string_view name) {
  for (auto s : {JobState::queued, JobState::sending, JobState::printed, JobState::delivered, JobState::held,
                 JobState::cancelled})
    if (to_string(s) == name) return s;
  return std::nullopt;
}

// Without an app data folder there is no path, and the caller gets none to decide on.
std::optional<std::filesystem::path> outbox_file_path() {
  auto base = platform::app_data_dir();
  if (!base) return std::nullopt;
  return *base / "KestroPOS" / "outbox.sqlite3";
}

std::string outbox_unavailable_text(std::string_view why) {
  return "Error: cola de impresion no disponible: " + std::string(why);
}

// A null db with a problem text is the unavailable form, and each public method checks db_ first.
// The mutex lives on the heap so the store can be moved.
OutboxStore::OutboxStore(sqlite3* db, std::string problem, bool read_only, OutboxLimits limits)
    : db_(db),
      problem_(std::move(problem)),
      read_only_(read_only),
      limits_(limits),
      mutex_(std::make_unique<std::mutex>()) {}

// The moved-from store keeps a null db, so its destructor closes nothing and it reads as
// unavailable.
OutboxStore::OutboxStore(OutboxStore&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      problem_(std::move(o.problem_)),
      read_only_(o.read_only_),
      limits_(o.limits_),
      mutex_(std::move(o.mutex_)) {}

// Closes this store's own connection before taking the other's; self-assignment is skipped so the
// connection is not closed under itself.
OutboxStore& OutboxStore::operator=(OutboxStore&& o) noexcept {
  if (this != &o) {
    sqlite3_close(db_);
    db_ = std::exchange(o.db_, nullptr);
    problem_ = std::move(o.problem_);
    read_only_ = o.read_only_;
    limits_ = o.limits_;
    mutex_ = std::move(o.mutex_);
  }
  return *this;
}

OutboxStore::~OutboxStore() { sqlite3_close(db_); }

OutboxStore OutboxStore::unavailable(std::string why) { return OutboxStore(nullptr, std::move(why), false); }

// Creating the parent folder first lets a first run start from nothing. FULLMUTEX puts SQLite in
// serialized mode for this connection, besides the store's own mutex.
OutboxStore OutboxStore::open(const std::filesystem::path& file, OutboxLimits limits) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return unavailable("no se pudo crear la carpeta " + file.parent_path().string() + ": " + ec.message());
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.string().c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // If opening fails, the handle may still be set and carry the message; it is read first and
  // closed in either case.
  std::string problem = rc == SQLITE_OK ? prepare(db, false) : message_of(db);
  if (!problem.empty()) {
    sqlite3_close(db);
    return unavailable(file.string() + ": " + problem);
  }
  return OutboxStore(db, "", false, limits);
}

OutboxStore OutboxStore::open_read_only(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::string problem = rc == SQLITE_OK ? prepare(db, true) : message_of(db);
  if (!problem.empty()) {
    sqlite3_close(db);
    return unavailable(file.string() + ": " + problem);
  }
  return OutboxStore(db, "", true);
}

// Uses the connection's last message. In add and resume, failed(...) is evaluated before rollback
// runs ROLLBACK, so the message is the failing statement's.
Error OutboxStore::failed(std::string_view what) const {
  return make_error(outbox_unavailable_text(std::string(what) + ": " + message_of(db_)));
}

Result<std::string> OutboxStore::add(const NewJob& job, Clock::time_point now) {
  if (!db_) return make_error(outbox_unavailable_text(problem_));
  if (read_only_) return make_error(outbox_unavailable_text("solo lectura"));
  const std::lock_guard lock(*mutex_);
  // BEGIN IMMEDIATE takes the write lock before counting, so another connection cannot add a job
  // between the limit check and the insert.
  if (!exec(db_, "BEGIN IMMEDIATE")) return failed("no se pudo guardar el trabajo");
  const auto rollback = [&](Error e) {
    exec(db_, "ROLLBACK");
    return e;
  };
  {
    Statement count(
        db_, std::string("SELECT count(*), total(length(bytes)) FROM jobs WHERE state IN ") + pending_states);
    if (count.step() != SQLITE_ROW) return rollback(failed("no se pudo guardar el trabajo"));
    // total() gives 0 over no rows, so an empty queue counts as 0 jobs and 0 bytes.
    const auto jobs = static_cast<std::size_t>(count.integer(0));
    const auto bytes = static_cast<std::size_t>(count.integer(1));
    // Checked before adding: with a limit of 100 and 100 jobs pending, this job is refused; with
    // 99 pending, it is stored as the 100th.
    if (jobs >= limits_.pending_jobs)
      return rollback(make_error("Error: la cola de impresion esta llena (" + std::to_string(jobs) +
                                 " trabajos pendientes, maximo " + std::to_string(limits_.pending_jobs) +
                                 ")"));
    // The new job's bytes are included: 900 pending bytes plus a 200-byte job against a limit of
    // 1000 is refused.
    if (bytes + job.bytes.size() > limits_.pending_bytes)
      return rollback(make_error("Error: la cola de impresion esta llena (" + std::to_string(bytes) +
                                 " bytes pendientes, maximo " + std::to_string(limits_.pending_bytes) + ")"));
  }
  // The id is made inside the transaction; a clash with the UNIQUE id column fails the insert and
  // rolls everything back.
  const std::string id = new_job_id();
  {
    Statement insert(
        db_,
        "INSERT INTO jobs (id, bytes, role, printer, address, state, queued_at, updated_at, encoding) "
        "VALUES (?, ?, ?, ?, ?, 'queued', ?, ?, ?)");
    insert.bind(1, id);
    insert.bind_blob(2, job.bytes);
    insert.bind(3, job.role);
    insert.bind(4, job.printer);
    insert.bind(5, job.address);
    insert.bind(6, to_ms(now));
    insert.bind(7, to_ms(now));
    insert.bind(8, job.encoding);
    if (insert.step() != SQLITE_DONE) return rollback(failed("no se pudo guardar el trabajo"));
  }
  // Old finished jobs go in the same commit, so the file stays bounded.
  {
    Statement prune(
        db_, std::string("DELETE FROM jobs WHERE state IN ") + finished_states + " AND updated_at < ?");
    // Jobs that finished more than outbox_keep_finished ago, by updated_at, are dropped; queued,
    // sending and held jobs are never pruned.
    prune.bind(1, to_ms(now - outbox_keep_finished));
    if (prune.step() != SQLITE_DONE) return rollback(failed("no se pudo guardar el trabajo"));
  }
  // The id is returned only after this commit, so under FULL sync a caller holding an id has its
  // row on disk.
  if (!exec(db_, "COMMIT")) return rollback(failed("no se pudo guardar el trabajo"));
  return id;
}

// The caller must hold the mutex, since none is taken here. A missing row is an error naming the
// id, not a store failure.
Result<OutboxJob> OutboxStore::get_locked(std::string_view id) const {
  Statement s(db_, std::string("SELECT ") + job_columns + " FROM jobs WHERE id = ?");
  s.bind(1, id);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return read_job(s);
  if (rc == SQLITE_DONE) return make_error("Error: no hay ningun trabajo " + std::string(id));
  return failed("no se pudo leer el trabajo");
}

Result<OutboxJob> OutboxStore::get(std::string_view id) const {
  if (!db_) return make_error(outbox_unavailable_text(problem_));
  const std::lock_guard lock(*mutex_);
  return get_locked(id);
}

// Pending jobs come in queue order by seq. Then come up to `finished` of the finished ones, newest
// update first, with seq breaking ties.
Result<std::vector<OutboxJob>> OutboxStore::list(std::size_t finished) const {
  if (!db_) return make_error(outbox_unavailable_text(problem_));
  const std::lock_guard lock(*mutex_);
  std::vector<OutboxJob> jobs;
  {
    Statement s(db_, std::string("SELECT ") + job_columns + " FROM jobs WHERE state IN " + pending_states +
                         " ORDER BY seq");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) jobs.push_back(read_job(s));
    if (rc != SQLITE_DONE) return failed("no se pudo leer la cola");
  }
  Statement s(db_, std::string("SELECT ") + job_columns + " FROM jobs WHERE state IN " + finished_states +
                       " ORDER BY updated_at DESC, seq DESC LIMIT ?");
  s.bind(1, static_cast<long long>(finished));
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) jobs.push_back(read_job(s));
  if (rc != SQLITE_DONE) return failed("no se pudo leer la cola");
  return jobs;
}

// Held jobs are left out, so only jobs to send, or that were being sent, come back.
Result<std::vector<OutboxJob>> OutboxStore::pending() const {
  if (!db_) return make_error(outbox_unavailable_text(problem_));
  const std::lock_guard lock(*mutex_);
  std::vector<OutboxJob> jobs;
  Statement s(db_, std::string("SELECT ") + job_columns +
                       " FROM jobs WHERE state IN ('queued','sending') ORDER BY seq");
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) jobs.push_back(read_job(s));
  if (rc != SQLITE_DONE) return failed("no se pudo leer la cola");
  return jobs;
}

// Rewrites every mutable column from the job and sets updated_at to now; bytes, role, encoding and
// queued_at are never changed. An id with no row changes nothing and is reported as no such job.
Status OutboxStore::update(const OutboxJob& job, Clock::time_point now) {
  if (!db_) return make_error(outbox_unavailable_text(problem_));
  if (read_only_) return make_error(outbox_unavailable_text("solo lectura"));
  const std::lock_guard lock(*mutex_);
  Statement s(db_,
              "UPDATE jobs SET state = ?, attempts = ?, printer = ?, address = ?, last_error = ?, "
              "redirected_from = ?, maybe_printed = ?, updated_at = ? WHERE id = ?");
  s.bind(1, to_string(job.state));
  s.bind(2, static_cast<long long>(job.attempts));
  s.bind(3, job.printer);
  s.bind(4, job.address);
  s.bind(5, job.last_error);
  s.bind(6, job.redirected_from);
  s.bind(7, job.maybe_printed ? 1LL : 0LL);
  s.bind(8, to_ms(now));
  s.bind(9, job.id);
  if (s.step() != SQLITE_DONE) return failed("no se pudo guardar el estado del trabajo");
  if (sqlite3_changes(db_) == 0) return make_error("Error: no hay ningun trabajo " + job.id);
  return {};
}

// Ids are collected before the updates, since afterwards a job that was sending looks like any
// other queued one.
Result<std::vector<OutboxJob>> OutboxStore::resume(Clock::time_point now) {
  if (!db_) return make_error(outbox_unavailable_text(problem_));
  if (read_only_) return make_error(outbox_unavailable_text("solo lectura"));
  std::vector<std::string> ids;
  {
    const std::lock_guard lock(*mutex_);
    if (!exec(db_, "BEGIN IMMEDIATE")) return failed("no se pudo reanudar la cola");
    const auto rollback = [&](Error e) {
      exec(db_, "ROLLBACK");
      return e;
    };
    {
      Statement s(db_, std::string("SELECT id FROM jobs WHERE state = 'sending' OR (state = 'queued' AND "
                                   "queued_at < ?) ORDER BY seq"));
      // The same cutoff as the held update below, so every id read here belongs to a job that the
      // transaction changes.
      s.bind(1, to_ms(now - outbox_stale_after));
      int rc;
      while ((rc = s.step()) == SQLITE_ROW) ids.push_back(s.text(0));
      if (rc != SQLITE_DONE) return rollback(failed("no se pudo reanudar la cola"));
    }
    // An attempt cut short may have printed part of its job.
    Statement sending(
        db_, "UPDATE jobs SET state = 'queued', maybe_printed = 1, updated_at = ? WHERE state = 'sending'");
    sending.bind(1, to_ms(now));
    if (sending.step() != SQLITE_DONE) return rollback(failed("no se pudo reanudar la cola"));
    Statement stale(
        db_, "UPDATE jobs SET state = 'held', updated_at = ? WHERE state = 'queued' AND queued_at < ?");
    stale.bind(1, to_ms(now));
    stale.bind(2, to_ms(now - outbox_stale_after));
    if (stale.step() != SQLITE_DONE) return rollback(failed("no se pudo reanudar la cola"));
    Statement prune(
        db_, std::string("DELETE FROM jobs WHERE state IN ") + finished_states + " AND updated_at < ?");
    prune.bind(1, to_ms(now - outbox_keep_finished));
    if (prune.step() != SQLITE_DONE) return rollback(failed("no se pudo reanudar la cola"));
    if (!exec(db_, "COMMIT")) return rollback(failed("no se pudo reanudar la cola"));
  }
  // Rows are read after the commit through get, which locks again; an id that cannot be read is
  // dropped from the result rather than reported.
  std::vector<OutboxJob> changed;
  for (const auto& id : ids) {
    auto job = get(id);
    if (job) changed.push_back(std::move(job).value());
  }
  return changed;
}

Status OutboxStore::prune(Clock::time_point now) {
  if (!db_) return make_error(outbox_unavailable_text(problem_));
  if (read_only_) return make_error(outbox_unavailable_text("solo lectura"));
  const std::lock_guard lock(*mutex_);
  Statement s(db_, std::string("DELETE FROM jobs WHERE state IN ") + finished_states + " AND updated_at < ?");
  s.bind(1, to_ms(now - outbox_keep_finished));
  if (s.step() != SQLITE_DONE) return failed("no se pudo podar la cola");
  return {};
}

// Any failure, including an unavailable store, reads as false, so the printer is then treated as
// one that has not answered.
bool OutboxStore::answers_status(std::string_view address) const {
  if (!db_) return false;
  const std::lock_guard lock(*mutex_);
  Statement s(db_, "SELECT answers_status FROM printers WHERE address = ?");
  s.bind(1, address);
  return s.step() == SQLITE_ROW && s.integer(0) != 0;
}

Status OutboxStore::set_answers_status(std::string_view address) {
  if (!db_) return make_error(outbox_unavailable_text(problem_));
  if (read_only_) return make_error(outbox_unavailable_text("solo lectura"));
  const std::lock_guard lock(*mutex_);
  // An upsert: the first answer adds the row, and later ones leave it at 1; nothing here sets it
  // back to 0.
  Statement s(db_,
              "INSERT INTO printers (address, answers_status) VALUES (?, 1) "
              "ON CONFLICT (address) DO UPDATE SET answers_status = 1");
  s.bind(1, address);
  if (s.step() != SQLITE_DONE) return failed("no se pudo guardar la impresora");
  return {};
}

// Bytes and address are left out. The replace handler puts a replacement character where a text
// field is not valid UTF-8, instead of throwing.
std::string job_json(const OutboxJob& job) {
  nlohmann::ordered_json j;
  j["id"] = job.id;
  j["state"] = to_string(job.state);
  j["role"] = job.role;
  j["printer"] = job.printer;
  j["attempts"] = job.attempts;
  j["queued_at"] = utc_iso_time(job.queued_at);
  j["last_error"] = job.last_error;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestro
