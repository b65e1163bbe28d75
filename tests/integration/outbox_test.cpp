// The outbox's worker against loopback printers that answer GS r 1 as real
// ones do, through the router's commands: printed only on the printer's
// answer, retries while it is off, the move to the next printer of the role,
// marked duplicates, a restart that drops the accept queue, held jobs; and
// printers behind a system queue, through a CUPS scheduler of the test's own.
#include "outbox/outbox.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "common/base64.hpp"
#include "joblog/job_log.hpp"
#include "platform/printer_queue.hpp"
#include "printing/code_page.hpp"
#include "printing/lanes.hpp"
#include "support/answering_printer.hpp"
#include "support/cups_server.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using test::AnsweringPrinter;
using Clock = std::chrono::system_clock;

const std::string init = "\x1b\x40"s;
const std::string trailer = "\x1b\x64\x03\x1d\x56\x01"s;
const std::string status_request = "\x1d\x72\x01"s;
const std::string duplicate_banner = "REIMPRESIÓN — posible duplicado\n";

// Short pauses, the same shape: doubling from the first to the last, a move after a while.
OutboxTiming quick() {
  OutboxTiming t;
  t.first_pause = 50ms;
  t.max_pause = 400ms;
  t.redirect_after = 1500ms;
  t.answer = {5s, 500ms};
  return t;
}

struct Answer {
  bool ok = false;
  json value;
};

// A till: its printer list, its outbox in a temporary folder, and the router.
class Till {
 public:
  explicit Till(std::vector<PrinterConfig> printers, OutboxTiming timing = quick(),
                std::filesystem::path file = {})
      : state_(std::move(printers)),
        file_(file.empty() ? dir_.path() / "outbox.sqlite3" : std::move(file)),
        store_(OutboxStore::open(file_)) {
    start(timing);
  }

  void start(OutboxTiming timing = quick()) {
    outbox_ = std::make_unique<Outbox>(
        store_, state_.printers, timing,
        [this](const OutboxJob& job) {
          const std::lock_guard lock(mutex_);
          events_.push_back(job.id + " " + std::string(to_string(job.state)));
          changed_.notify_all();
        },
        [this](const std::string& lane, std::function<void()> work) { lanes_.post(lane, std::move(work)); });
    router_ = std::make_unique<Router>(state_, nullptr, nullptr, &lanes_, outbox_.get());
    outbox_->start();
  }
  void stop() {
    router_.reset();
    outbox_.reset();
  }

  Answer call(std::string_view name, const json& args = json::object()) {
    Answer a;
    EXPECT_TRUE(router_->handle(name, args, [&a](bool ok, std::string text) {
      a = {ok, json::parse(text)};
    }));
    return a;
  }
  std::string queue(const std::string& text, const std::string& role = "cocina") {
    const auto a = call("queue_ticket", {{"text", text}, {"role", role}});
    EXPECT_TRUE(a.ok) << a.value;
    return a.ok ? a.value["id"].get<std::string>() : "";
  }
  std::string state_of(const std::string& id) { return call("job_status", {{"id", id}}).value["state"]; }
  // Waits until the job's events reach `state`.
  bool wait_for(const std::string& id, const std::string& state, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::find(events_.begin(), events_.end(), id + " " + state) != events_.end();
    });
  }
  // Waits until the job has been in `state` `count` times.
  bool wait_for_count(const std::string& id, const std::string& state, std::size_t count,
                      std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), id + " " + state)) >= count;
    });
  }
  std::vector<std::string> events_of(const std::string& id) {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> mine;
    for (const auto& e : events_)
      if (e.rfind(id + " ", 0) == 0) mine.push_back(e.substr(id.size() + 1));
    return mine;
  }
  OutboxStore& store() { return store_; }

 private:
  test::TempDir dir_;
  Lanes lanes_;
  AppState state_;
  std::filesystem::path file_;
  OutboxStore store_;
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<Router> router_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

PrinterConfig cocina(const AnsweringPrinter& p, std::string name = "Cocina") {
  return {p.host(), p.port(), std::move(name), "cocina"};
}

PrinterConfig behind_queue(std::string name, std::string queue, std::string role = "cocina") {
  PrinterConfig p{"", 0, std::move(name), std::move(role)};
  p.queue = std::move(queue);
  return p;
}

std::string socket_uri(const test::FakePrinter& p) {
  return "socket://" + p.host() + ":" + std::to_string(p.port());
}

TEST(Outbox, APrinterThatAnswersPrintsEachJobInOrderAndOnlyItsAnswerCountsAsPrinted) {
  AnsweringPrinter printer("127.0.0.51");
  Till till({cocina(printer)});
  const auto first = till.queue("1 Pollo\n");
  const auto second = till.queue("2 Sopa\n");
  ASSERT_TRUE(till.wait_for(second, "printed"));
  ASSERT_TRUE(till.wait_for(first, "printed"));
  EXPECT_EQ(till.events_of(first), (std::vector<std::string>{"queued", "sending", "printed"}));
  EXPECT_EQ(printer.sessions(), (std::vector<std::string>{init + "1 Pollo\n" + trailer + status_request,
                                                          init + "2 Sopa\n" + trailer + status_request}));
  const auto status = till.call("job_status", {{"id", first}});
  EXPECT_EQ(status.value["attempts"], 1);
  EXPECT_EQ(status.value["printer"], "Cocina");
  EXPECT_TRUE(till.store().answers_status(printer.address()));
}

// Received is not printed: a printer that never answers the request leaves
// its jobs `delivered`, never `printed`.
TEST(Outbox, APrinterThatNeverAnswersGetsItsJobsDelivered) {
  AnsweringPrinter printer("127.0.0.52", AnsweringPrinter::Answer::never);
  Till till({cocina(printer)});
  const auto id = till.queue("Cafe\n");
  ASSERT_TRUE(till.wait_for(id, "delivered"));
  EXPECT_EQ(till.state_of(id), "delivered");
  EXPECT_FALSE(till.store().answers_status(printer.address()));
}

// Off: every connect refused, nothing taken, so no banner once it is back.
TEST(Outbox, RetriesWhileThePrinterIsOffAndPrintsOnceItIsBack) {
  AnsweringPrinter printer("127.0.0.53");
  printer.off();
  Till till({cocina(printer)});
  const auto id = till.queue("Paella\n");
  // Let it fail a few times, with its pause growing.
  ASSERT_TRUE(till.wait_for_count(id, "queued", 4));
  const auto waiting = till.call("job_status", {{"id", id}}).value;
  EXPECT_GE(waiting["attempts"].get<int>(), 3);
  EXPECT_NE(waiting["last_error"].get<std::string>().find("No se pudo conectar a " + printer.address()),
            std::string::npos)
      << waiting;
  printer.on();
  ASSERT_TRUE(till.wait_for(id, "printed"));
  ASSERT_EQ(printer.printed().size(), 1u);
  EXPECT_EQ(printer.printed()[0], init + "Paella\n" + trailer);
}

// A job cut off after the printer took part of it comes again with the
// duplicate banner on top.
TEST(Outbox, AnAttemptCutOffMidJobIsSentAgainMarkedAsAPossibleDuplicate) {
  AnsweringPrinter printer("127.0.0.54");
  printer.set_answer(AnsweringPrinter::Answer::reset_once, 1);
  Till till({cocina(printer)});
  const auto id = till.queue(std::string(20000, 'x'));
  ASSERT_TRUE(till.wait_for(id, "printed"));
  const auto sessions = printer.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1], init + duplicate_banner + init + std::string(20000, 'x') + trailer + status_request);
}

// The role's first printer stays off: after the time limit its job goes to
// the second one, with the banner naming where it was meant to go.
TEST(Outbox, AJobMovesToTheNextPrinterOfItsRoleAfterTheLimit) {
  AnsweringPrinter first("127.0.0.55"), second("127.0.0.56"), bar("127.0.0.57");
  first.off();
  Till till(
      {cocina(first, "Cocina 1"), {bar.host(), bar.port(), "Barra", "barra"}, cocina(second, "Cocina 2")});
  const auto id = till.queue("Pulpo\n");
  ASSERT_TRUE(till.wait_for(id, "printed"));
  const auto job = till.call("job_status", {{"id", id}}).value;
  EXPECT_EQ(job["printer"], "Cocina 2");
  EXPECT_GE(job["attempts"].get<int>(), 3);
  EXPECT_EQ(second.printed(),
            (std::vector<std::string>{init + "REDIRIGIDO DESDE Cocina 1\n" + init + "Pulpo\n" + trailer}));
  EXPECT_TRUE(bar.sessions().empty());
  // Later jobs of a printer that has failed that long go to the next one at once.
  const auto later = till.queue("Flan\n");
  ASSERT_TRUE(till.wait_for(later, "printed"));
  EXPECT_EQ(till.call("job_status", {{"id", later}}).value["attempts"], 1);
}

// The kitchen's only printer got a new address and the page set the list
// again: the jobs waiting for it follow its name there, without a banner.
TEST(Outbox, WaitingJobsFollowTheirPrinterToTheAddressANewListGivesIt) {
  AnsweringPrinter old_place("127.0.0.66"), new_place("127.0.0.67");
  old_place.off();
  test::TempDir appdata;  // where set_printers saves the list
  const test::ScopedEnv env("APPDATA", appdata.path().string());
  Till till({cocina(old_place)});
  const auto id = till.queue("Fideua\n");
  ASSERT_TRUE(till.wait_for_count(id, "queued", 2));
  ASSERT_TRUE(till.call("set_printers", {{"printers",
                                          {{{"ip", new_place.host()},
                                            {"port", new_place.port()},
                                            {"name", "Cocina"},
                                            {"role", "cocina"}}}}})
                  .ok);
  ASSERT_TRUE(till.wait_for(id, "printed"));
  const auto job = till.call("job_status", {{"id", id}}).value;
  EXPECT_EQ(job["printer"], "Cocina");
  EXPECT_EQ(new_place.printed(), (std::vector<std::string>{init + "Fideua\n" + trailer}));
  EXPECT_TRUE(old_place.printed().empty());
}

// The printed rule: a printer restarted with a job in its accept queue drops
// it after acknowledging its bytes; the job is not `printed` until it really was.
TEST(Outbox, AJobDroppedFromTheAcceptQueueIsNeverReportedPrinted) {
  AnsweringPrinter printer("127.0.0.58");
  Till till({cocina(printer)});
  const auto warm = till.queue("primero\n");
  ASSERT_TRUE(till.wait_for(warm, "printed"));  // now it is known to answer
  printer.freeze();
  const auto lost = till.queue("segundo\n");
  ASSERT_TRUE(till.wait_for(lost, "sending"));
  for (int i = 0; i < 500 && printer.queued() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(printer.queued(), 1u);
  std::this_thread::sleep_for(100ms);  // its bytes acknowledged by the kernel meanwhile
  EXPECT_EQ(till.state_of(lost), "sending");
  printer.restart();
  ASSERT_TRUE(till.wait_for(lost, "printed"));
  const auto printed = printer.printed();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1], init + duplicate_banner + init + "segundo\n" + trailer);
  EXPECT_EQ(till.events_of(lost),
            (std::vector<std::string>{"queued", "sending", "queued", "sending", "printed"}));
}

// At start every job not printed goes out again; one older than the limit
// waits as held until the page retries it, and a cancelled one never goes.
TEST(Outbox, AtStartJobsResumeStaleOnesWaitHeldAndRetryOrCancelDecide) {
  AnsweringPrinter printer("127.0.0.59");
  printer.off();
  test::TempDir dir;
  const auto file = dir.path() / "outbox.sqlite3";
  std::string stale, stale2, fresh;
  {
    auto store = OutboxStore::open(file);
    const NewJob job{init + "viejo\n" + trailer, "", "cocina", "Cocina", printer.address()};
    stale = store.add(job, Clock::now() - 20min).value();
    stale2 = store.add(job, Clock::now() - 20min).value();
    fresh = store.add({init + "nuevo\n" + trailer, "", "cocina", "Cocina", printer.address()}, Clock::now())
                .value();
  }
  printer.on();
  Till till({cocina(printer)}, quick(), file);
  ASSERT_TRUE(till.wait_for(fresh, "printed"));
  EXPECT_EQ(till.state_of(stale), "held");
  EXPECT_EQ(till.events_of(stale), std::vector<std::string>{"held"});
  const auto cancelled = till.call("cancel_job", {{"id", stale2}});
  EXPECT_EQ(cancelled.value["state"], "cancelled");
  const auto again = till.call("cancel_job", {{"id", stale2}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "Error: el trabajo " + stale2 + " ya termino (cancelled)");
  EXPECT_EQ(till.call("retry_job", {{"id", stale}}).value["state"], "queued");
  ASSERT_TRUE(till.wait_for(stale, "printed"));
  EXPECT_EQ(printer.printed(),
            (std::vector<std::string>{init + "nuevo\n" + trailer, init + "viejo\n" + trailer}));

  const auto list = till.call("list_jobs").value;
  ASSERT_EQ(list.size(), 3u);
  for (const auto& j : list) EXPECT_EQ(j.size(), 7u) << j;
  EXPECT_FALSE(till.call("job_status", {{"id", "nada"}}).ok);
  EXPECT_EQ(till.call("retry_job", {}).value,
            "invalid args `id` for command `retry_job`: command retry_job missing required key id");
}

// A printer behind a system queue: its jobs reach the device through the
// system, unchanged and without the status request (the system answers, not
// the printer), and end delivered, never printed.
TEST(OutboxQueues, AJobReachesTheDeviceThroughTheSystemUnchangedAndEndsDelivered) {
  test::CupsServer cups;
  test::FakePrinter usb("127.0.0.156");
  cups.add_raw_queue("Cocina_USB", socket_uri(usb));
  Till till({behind_queue("Cocina USB", "Cocina_USB")});
  const std::string text = "Café con leche 2,50 €\n";
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const auto a = till.call("queue_ticket", {{"text", text}, {"encoding", "cp858"}, {"role", "cocina"}});
  const auto b = till.call("queue_ticket", {{"bytes", encode_base64(every_byte)}, {"role", "cocina"}});
  ASSERT_TRUE(a.ok && b.ok) << a.value << b.value;
  for (const auto& reply : {a, b}) {
    const std::string id = reply.value["id"];
    ASSERT_TRUE(till.wait_for(id, "delivered")) << cups.log();
    EXPECT_EQ(till.events_of(id), (std::vector<std::string>{"queued", "sending", "delivered"}));
    const auto job = till.call("job_status", {{"id", id}}).value;
    EXPECT_EQ(job["printer"], "Cocina USB");
    EXPECT_EQ(job["attempts"], 1);
    EXPECT_EQ(job["last_error"], "");
  }
  ASSERT_TRUE(usb.wait_for_jobs(2));
  EXPECT_EQ(usb.jobs(), (std::vector<std::string>{
                            init + "\x1bt\x13" + to_code_page(text, CodePage::cp858) + trailer, every_byte}));
  // The job log names the queue as the printer's address, as print_ticket's lines do.
  test::TempDir logs;
  JobLog log(logs.path());
  log_job_change(log, till.store().get(a.value["id"].get<std::string>()).value());
  const auto lines = last_log_lines(*log.file(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"( outbox printer="Cocina USB" address="Cocina_USB" )"), std::string::npos)
      << lines[0];
}

// A paused queue takes nothing: the job waits with the reason and, once the
// queue is resumed, comes out once, without the duplicate banner.
TEST(OutboxQueues, APausedQueueIsRetriedAndItsJobPrintsOnceResumedWithoutABanner) {
  test::CupsServer cups;
  test::FakePrinter usb("127.0.0.157");
  cups.add_raw_queue("Cocina_USB", socket_uri(usb));
  cups.admin({"cupsdisable", "Cocina_USB"});
  Till till({behind_queue("Cocina USB", "Cocina_USB")});
  const auto id = till.queue("Paella\n");
  ASSERT_TRUE(till.wait_for_count(id, "queued", 4));
  const auto waiting = till.call("job_status", {{"id", id}}).value;
  EXPECT_GE(waiting["attempts"].get<int>(), 3);
  EXPECT_EQ(waiting["last_error"], "La cola Cocina_USB esta pausada");
  cups.admin({"cupsenable", "Cocina_USB"});
  ASSERT_TRUE(till.wait_for(id, "delivered")) << cups.log();
  ASSERT_TRUE(usb.wait_for_jobs(1));
  EXPECT_EQ(usb.jobs(), std::vector<std::string>{init + "Paella\n" + trailer});
}

// Moves cross kinds: a missing queue's job goes to the role's network
// printer, and an unreachable network printer's to the role's queue, each
// with the banner naming where it was meant to go, and neither marked as a
// duplicate (nothing had been handed over).
TEST(OutboxQueues, AJobMovesBetweenAQueuePrinterAndANetworkPrinterOfItsRoleBothWays) {
  test::CupsServer cups;
  test::FakePrinter usb("127.0.0.158");
  cups.add_raw_queue("Barra_USB", socket_uri(usb));
  AnsweringPrinter kitchen("127.0.0.159"), bar("127.0.0.160");
  bar.off();
  Till till({behind_queue("Cocina USB", "Nada"),
             cocina(kitchen, "Cocina 2"),
             {bar.host(), bar.port(), "Barra 1", "barra"},
             behind_queue("Barra USB", "Barra_USB", "barra")});
  const auto to_kitchen = till.queue("Pulpo\n");
  const auto to_bar = till.queue("Caña\n", "barra");
  ASSERT_TRUE(till.wait_for(to_kitchen, "printed"));
  ASSERT_TRUE(till.wait_for(to_bar, "delivered")) << cups.log();
  EXPECT_EQ(till.call("job_status", {{"id", to_kitchen}}).value["printer"], "Cocina 2");
  EXPECT_EQ(kitchen.printed(),
            (std::vector<std::string>{init + "REDIRIGIDO DESDE Cocina USB\n" + init + "Pulpo\n" + trailer}));
  const auto bar_job = till.call("job_status", {{"id", to_bar}}).value;
  EXPECT_EQ(bar_job["printer"], "Barra USB");
  EXPECT_EQ(bar_job["last_error"], "");
  ASSERT_TRUE(usb.wait_for_jobs(1));
  EXPECT_EQ(usb.jobs(),
            std::vector<std::string>{init + "REDIRIGIDO DESDE Barra 1\n" + init + "Caña\n" + trailer});
}

// The system holds a job while its printer is off: the job is the system's to
// print now, so it ends delivered with the reason and is never handed over
// again, not even when the program closes during the wait and starts again.
TEST(OutboxQueues, AJobTheSystemHoldsIsDeliveredWithItsReasonAndNeverSentTwice) {
  test::CupsServer cups;
  const auto off = test::unused_port("127.0.0.161");
  cups.add_raw_queue("Apagada", "socket://127.0.0.161:" + std::to_string(off));
  OutboxTiming timing = quick();
  timing.answer.queue = 1s;
  Till till({behind_queue("Cocina USB", "Apagada")}, timing);
  const auto first = till.queue("1 Pollo\n");
  ASSERT_TRUE(till.wait_for(first, "delivered")) << cups.log();
  const auto held = till.call("job_status", {{"id", first}}).value;
  EXPECT_EQ(held["attempts"], 1);
  const std::string reason = held["last_error"];
  const std::string said = "El trabajo sigue en la cola Apagada sin imprimir: ";
  EXPECT_EQ(reason.rfind(said, 0), 0u) << reason;
  EXPECT_GT(reason.size(), said.size()) << "the system's reason is kept";

  // Closing cuts the wait for the next job short: the system has it all the same.
  till.stop();
  timing.answer.queue = 10min;
  till.start(timing);
  const auto second = till.queue("2 Sopa\n");
  ASSERT_TRUE(till.wait_for(second, "sending"));
  for (int i = 0; i < 400 && platform::queue_state("Apagada").jobs_waiting < 2; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(platform::queue_state("Apagada").jobs_waiting, 2u);
  till.stop();
  till.start(timing);
  for (const auto& id : {first, second}) {
    EXPECT_EQ(till.state_of(id), "delivered");
    EXPECT_EQ(till.events_of(id), (std::vector<std::string>{"queued", "sending", "delivered"}));
  }
  EXPECT_EQ(platform::queue_state("Apagada").jobs_waiting, 2u);
}

TEST(Outbox, WithoutAUsableDatabaseTheOutboxSaysWhyAndPrintTicketStillWorks) {
  test::FakePrinter printer("127.0.0.60");
  test::TempDir dir;
  test::write_file(dir.path() / "outbox.sqlite3", std::string(4096, 'z'));
  AppState state({{printer.host(), printer.port(), "Cocina", "cocina"}});
  OutboxStore store = OutboxStore::open(dir.path() / "outbox.sqlite3");
  Outbox outbox(store, state.printers, quick());
  outbox.start();
  const Router router(state, nullptr, nullptr, nullptr, &outbox);
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"queue_ticket", {{"text", "x"}, {"role", "cocina"}}}, {"list_jobs", json::object()}}) {
    Answer a;
    router.handle(name, args, [&a](bool ok, std::string text) { a = {ok, json::parse(text)}; });
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.get<std::string>().rfind("Error: cola de impresion no disponible: ", 0), 0u) << a.value;
    EXPECT_NE(a.value.get<std::string>().find("file is not a database"), std::string::npos) << a.value;
  }
  Answer printed;
  router.handle("print_ticket", json{{"text", "x"}, {"role", "cocina"}},
                [&printed](bool ok, std::string text) {
                  printed = {ok, json::parse(text)};
                });
  EXPECT_TRUE(printed.ok) << printed.value;
}

}  // namespace
}  // namespace kestro
