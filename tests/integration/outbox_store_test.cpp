// The outbox's database: real files in a temporary folder.
#include "outbox/outbox_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using test::TempDir;

// Builds a kitchen job for the printer named "Cocina" at a fixed address; the second field is left
// empty, and the bytes are kept exactly as given, so tests can pass text whose length they count.
NewJob kitchen_job(std::string bytes = "\x1b@Pollo asado\n") {
  return {std::move(bytes), "", "cocina", "Cocina", "127.0.0.11:9100"};
}

// Turns each job's state into its text so a whole listing can be checked in one comparison.
std::vector<std::string> states(const std::vector<OutboxJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.emplace_back(to_string(j.state));
  return out;
}

TEST(OutboxStore, KeepsAJobWholeAcrossReopening) {
  TempDir dir;
  const auto file = dir.path() / "KestroPOS" / "outbox.sqlite3";
  // The length is given explicitly because the bytes hold a NUL: without the 10, construction
  // would stop at the \0 and drop the \xff and \n after it.
  const std::string bytes("\x1b@Caf\xc3\xa9\0\xff\n", 10);
  const auto now = Clock::now();
  std::string id;
  {
    // The store lives only inside this block, so the second open below reads what was written to
    // the file, not what one handle still holds.
    auto store = OutboxStore::open(file);
    ASSERT_TRUE(store.usable()) << store.problem();
    auto added = store.add(kitchen_job(bytes), now);
    ASSERT_TRUE(added) << added.error();
    id = added.value();
  }
  // The id is 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  auto store = OutboxStore::open(file);
  auto job = store.get(id);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job.value().bytes, bytes);
  EXPECT_EQ(job.value().state, JobState::queued);
  EXPECT_EQ(job.value().address, "127.0.0.11:9100");
  const auto record = nlohmann::json::parse(job_json(job.value()));
  // The record has exactly seven keys, the ones checked below; the bytes and the address are not
  // in it.
  EXPECT_EQ(record.size(), 7u);
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["state"], "queued");
  EXPECT_EQ(record["role"], "cocina");
  EXPECT_EQ(record["printer"], "Cocina");
  EXPECT_EQ(record["attempts"], 0);
  EXPECT_EQ(record["last_error"], "");
  // queued_at is UTC with milliseconds, ending in Z.
  EXPECT_TRUE(std::regex_match(record["queued_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_FALSE(store.get("0123").ok());
  // An unknown id fails with a text that names it.
  EXPECT_EQ(store.get("0123").error(), "Error: no hay ningun trabajo 0123");
}

// The id is answered only once the job is on disk: a process killed right
// after add() returns leaves the job in the file.
TEST(OutboxStore, AJobAnsweredSurvivesKillNine) {
  TempDir dir;
  const auto file = dir.path() / "outbox.sqlite3";
  // The child writes each id down the pipe only after add() has returned it, so every id read here
  // is one the store answered.
  int ids[2];
  ASSERT_EQ(pipe(ids), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = OutboxStore::open(file);
    for (int i = 0; i < 5; ++i) {
      auto id = store.add(kitchen_job("ticket " + std::to_string(i)), Clock::now());
      if (!id) _exit(3);
      const std::string line = id.value() + "\n";
      if (write(ids[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    }
    // SIGKILL skips every destructor, so the store is never closed cleanly; only what add() had
    // already put on disk can survive.
    raise(SIGKILL);
    _exit(5);
  }
  // The parent closes its own write end; otherwise the read loop below would never see end of file
  // after the child dies.
  close(ids[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(ids[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(ids[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exit codes 3, 4 and 5 would mean the child failed or went on past the kill; only death by
  // SIGKILL counts.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto store = OutboxStore::open(file);
  ASSERT_TRUE(store.usable()) << store.problem();
  std::istringstream lines(text);
  std::string id;
  int found = 0;
  while (std::getline(lines, id)) {
    auto job = store.get(id);
    ASSERT_TRUE(job) << job.error();
    // Ids arrive in the order they were added, so the nth line belongs to "ticket n".
    EXPECT_EQ(job.value().bytes, "ticket " + std::to_string(found));
    ++found;
  }
  EXPECT_EQ(found, 5);
}

TEST(OutboxStore, RefusesPastItsBoundsAndTakesAgainOnceJobsFinish) {
  TempDir dir;
  // The bounds are three waiting jobs and 100 waiting bytes, as the error texts below show.
  auto store = OutboxStore::open(dir.path() / "outbox.sqlite3", {3, 100});
  const auto now = Clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(store.add(kitchen_job("x"), now).value());
  const auto full = store.add(kitchen_job("x"), now);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Error: la cola de impresion esta llena (3 trabajos pendientes, maximo 3)");

  auto held = store.get(ids[0]).value();
  held.state = JobState::held;  // held jobs still wait, so they still count
  ASSERT_TRUE(store.update(held, now));
  EXPECT_FALSE(store.add(kitchen_job("x"), now));
  // A printed job no longer waits: three waiting become two, so one more fits.
  auto printed = store.get(ids[1]).value();
  printed.state = JobState::printed;
  ASSERT_TRUE(store.update(printed, now));
  EXPECT_TRUE(store.add(kitchen_job("x"), now));

  TempDir other;
  auto small = OutboxStore::open(other.path() / "outbox.sqlite3", {10, 100});
  ASSERT_TRUE(small.add(kitchen_job(std::string(60, 'a')), now));
  // 60 bytes are waiting and 41 more would make 101, over the bound of 100.
  const auto big = small.add(kitchen_job(std::string(41, 'b')), now);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Error: la cola de impresion esta llena (60 bytes pendientes, maximo 100)");
  // 40 more makes exactly 100, which is accepted, so the bound itself is allowed.
  EXPECT_TRUE(small.add(kitchen_job(std::string(40, 'b')), now));
}

// At start: a job cut off mid-attempt goes back to the queue marked as a
// possible duplicate, last night's jobs wait as held, old finished ones go.
TEST(OutboxStore, ResumeRequeuesHoldsStaleJobsAndPrunes) {
  TempDir dir;
  auto store = OutboxStore::open(dir.path() / "outbox.sqlite3");
  const auto now = Clock::now();
  // Each job is added with its own time and then forced into a state, with that same time as the
  // time of the change.
  const auto add = [&](Clock::time_point at, JobState state) {
    auto job = store.get(store.add(kitchen_job(), at).value()).value();
    job.state = state;
    EXPECT_TRUE(store.update(job, at));
    return job.id;
  };
  const auto cut_off = add(now - 1min, JobState::sending);
  // Queued 14 minutes ago stays queued while 16 minutes becomes held, so the cut for queued jobs
  // lies between the two.
  const auto fresh = add(now - 14min, JobState::queued);
  const auto stale = add(now - 16min, JobState::queued);
  const auto stale_held = add(now - 20h, JobState::held);
  // Finished 25 hours ago is pruned while 23 hours is kept; held for 20 hours is neither pruned
  // nor changed.
  const auto printed_old = add(now - 25h, JobState::printed);
  const auto delivered_old = add(now - 25h, JobState::delivered);
  const auto cancelled_old = add(now - 25h, JobState::cancelled);
  const auto printed_new = add(now - 23h, JobState::printed);

  const auto changed = store.resume(now);
  ASSERT_TRUE(changed) << changed.error();
  // Only jobs whose state changed come back: the one cut off mid-send and the stale queued one;
  // the job already held is not among them.
  ASSERT_EQ(changed.value().size(), 2u);
  EXPECT_EQ(changed.value()[0].id, cut_off);
  EXPECT_EQ(changed.value()[1].id, stale);

  const auto state_of = [&](const std::string& id) { return store.get(id).value().state; };
  EXPECT_EQ(state_of(cut_off), JobState::queued);
  EXPECT_TRUE(store.get(cut_off).value().maybe_printed);
  EXPECT_EQ(state_of(fresh), JobState::queued);
  EXPECT_FALSE(store.get(fresh).value().maybe_printed);
  EXPECT_EQ(state_of(stale), JobState::held);
  EXPECT_EQ(state_of(stale_held), JobState::held);
  EXPECT_EQ(state_of(printed_new), JobState::printed);
  for (const auto& gone : {printed_old, delivered_old, cancelled_old}) EXPECT_FALSE(store.get(gone).ok());

  // Held jobs are not pending, so only the two queued jobs are here.
  const auto pending = store.pending().value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, cut_off);
  EXPECT_EQ(pending[1].id, fresh);
  // Waiting jobs oldest first, then the finished ones newest first.
  EXPECT_EQ(states(store.list(5).value()),
            (std::vector<std::string>{"queued", "queued", "held", "held", "printed"}));
  EXPECT_EQ(store.list(0).value().size(), 4u);
}

// A damaged or foreign file, or a folder that cannot be made, never throws:
// the store says it is unusable and why, and every call answers that text.
TEST(OutboxStore, ADamagedOrUnopenableDatabaseIsReportedNotFatal) {
  TempDir dir;
  const auto garbage = dir.path() / "garbage.sqlite3";
  test::write_file(garbage, std::string(8192, 'z'));
  // The parent of this path is a plain file, so its folder cannot be created.
  const auto blocked = dir.path() / "a-file" / "outbox.sqlite3";
  test::write_file(dir.path() / "a-file", "not a folder");
  const auto foreign = dir.path() / "foreign.sqlite3";
  {
    auto store = OutboxStore::open(foreign);
    ASSERT_TRUE(store.usable());
  }
  // A database with a page torn in the middle: a power cut on a disk that lies about syncs.
  const auto torn = dir.path() / "torn.sqlite3";
  {
    auto store = OutboxStore::open(torn);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(store.add(kitchen_job(std::string(3000, 'k')), Clock::now()));
  }
  // This relies on 4096-byte pages: forty jobs of 3000 bytes make the file well over five pages,
  // and bytes 8192 to 16383 are overwritten, tearing the third and fourth.
  std::string content = test::read_file(torn);
  ASSERT_GT(content.size(), 5 * 4096u);
  for (std::size_t i = 2 * 4096; i < 4 * 4096; ++i) content[i] = '\x5a';
  test::write_file(torn, content);

  struct Case {
    std::filesystem::path file;
    std::string says;
  };
  // Each file must open as unusable and give its reason; add, list and resume all fail, and add's
  // error wraps that reason.
  for (const auto& [file, says] :
       std::vector<Case>{{garbage, "file is not a database"},
                         {blocked, "no se pudo crear la carpeta"},
                         {torn, "la base de datos esta danada: *** in database main *** Page"}}) {
    SCOPED_TRACE(file);
    auto store = OutboxStore::open(file);
    EXPECT_FALSE(store.usable());
    EXPECT_NE(store.problem().find(says), std::string::npos) << store.problem();
    const auto added = store.add(kitchen_job(), Clock::now());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), outbox_unavailable_text(store.problem()));
    EXPECT_FALSE(store.list(5));
    EXPECT_FALSE(store.resume(Clock::now()));
  }
  // Opening a file that is not a database leaves its bytes untouched.
  EXPECT_EQ(test::read_file(garbage), std::string(8192, 'z'));
  // A read-only open of a missing file fails and creates nothing.
  const auto missing = OutboxStore::open_read_only(dir.path() / "none.sqlite3");
  EXPECT_FALSE(missing.usable());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.sqlite3"));
}

TEST(OutboxStore, AReadOnlyStoreReadsWhileTheWindowWritesAndChangesNothing) {
  TempDir dir;
  const auto file = dir.path() / "outbox.sqlite3";
  auto store = OutboxStore::open(file);
  const auto id = store.add(kitchen_job(), Clock::now()).value();
  // The reader is opened while the writing store is still open on the same file.
  auto reader = OutboxStore::open_read_only(file);
  ASSERT_TRUE(reader.usable()) << reader.problem();
  ASSERT_EQ(reader.list(5).value().size(), 1u);
  EXPECT_FALSE(reader.add(kitchen_job(), Clock::now()));
  auto job = reader.get(id).value();
  job.state = JobState::cancelled;
  EXPECT_FALSE(reader.update(job, Clock::now()));
  ASSERT_TRUE(store.add(kitchen_job(), Clock::now()));
  // The reader sees a job added after it was opened.
  EXPECT_EQ(reader.list(5).value().size(), 2u);
}

// For support: the till's outbox, read without a byte changed.
TEST(OutboxStore, TheCliListsTheJobsReadOnly) {
  TempDir appdata;
  // APPDATA points at an empty folder, so the CLI finds no outbox and exits with 1.
  const std::map<std::string, std::optional<std::string>> env{{"APPDATA", appdata.path().string()}};
  const auto none = test::run_process({KESTRO_CLI_PATH, "jobs"}, "", env);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no outbox yet at "), std::string::npos) << none.err;

  // The CLI looks for the outbox under APPDATA in a KestroPOS folder.
  const auto file = appdata.path() / "KestroPOS" / "outbox.sqlite3";
  std::string id;
  {
    auto store = OutboxStore::open(file);
    id = store.add(kitchen_job(), Clock::now()).value();
    auto job = store.get(id).value();
    job.state = JobState::delivered;
    ASSERT_TRUE(store.update(job, Clock::now()));
    store.add(kitchen_job(), Clock::now()).value();
  }
  // The file's bytes are kept to prove that listing changes nothing.
  const std::string before = test::read_file(file);
  const auto listed = test::run_process({KESTRO_CLI_PATH, "jobs"}, "", env);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::istringstream lines(listed.out);
  std::string line;
  std::vector<nlohmann::json> jobs;
  while (std::getline(lines, line)) jobs.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(jobs.size(), 2u) << listed.out;
  // The still-queued job is listed before the delivered one, as waiting jobs come before finished
  // ones.
  EXPECT_EQ(jobs[0]["state"], "queued");
  EXPECT_EQ(jobs[1]["id"], id);
  EXPECT_EQ(jobs[1]["state"], "delivered");
  EXPECT_EQ(test::read_file(file), before);

  // The CLI cannot queue: it exits with 1 and writes the error as JSON on standard output.
  const auto queued =
      test::run_process({KESTRO_CLI_PATH, "queue_ticket", R"({"text":"x","role":"cocina"})"}, "", env);
  EXPECT_EQ(queued.exit_code, 1);
  EXPECT_EQ(queued.out,
            "{\"err\":\"Error: cola de impresion no disponible: solo la ventana de Kestro POS tiene cola de "
            "impresion\"}\n");
}

}  // namespace
}  // namespace kestro
