// What the page is told unasked: the wait that `next_events` answers, the
// numbers that let a page ask again without losing what came in between, and
// the outbox's job changes arriving through it in order.
#include "commands/page_events.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "outbox/outbox.hpp"
#include "printing/lanes.hpp"
#include "support/answering_printer.hpp"
#include "support/temp_dir.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One wait's answer, collected from whichever thread gives it.
class Waited {
 public:
  Reply reply() {
    return [this](bool ok, std::string text) {
      const std::lock_guard lock(mutex_);
      ok_ = ok;
      value_ = json::parse(text);
      done_ = true;
      changed_.notify_all();
    };
  }
  bool done() {
    const std::lock_guard lock(mutex_);
    return done_;
  }
  json get(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, limit, [this] { return done_; })) << "the wait was never answered";
    EXPECT_TRUE(ok_) << value_;
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool ok_ = false;
  json value_;
};

json event(int n) { return json{{"type", "test"}, {"n", n}}; }

TEST(PageEvents, AWaitIsAnsweredByTheNextEventAndAskingAgainLosesNothingInBetween) {
  PageEvents events;
  events.publish(compact_json(event(1)));  // before the page asked: not for it
  Waited first;
  events.wait(std::nullopt, ReplyOnce(first.reply()));
  EXPECT_FALSE(first.done());
  events.publish(compact_json(event(2)));
  const json answer = first.get();
  EXPECT_EQ(answer, (json{{"next", 2}, {"events", {event(2)}}, {"missed", 0}}));

  // Raised while the page was not waiting: the next wait from `next` has them at once.
  events.publish(compact_json(event(3)));
  events.publish(compact_json(event(4)));
  Waited second;
  events.wait(answer["next"].get<std::uint64_t>(), ReplyOnce(second.reply()));
  EXPECT_EQ(second.get(), (json{{"next", 4}, {"events", {event(3), event(4)}}, {"missed", 0}}));
  EXPECT_EQ(events.waiting(), 0u);
}

TEST(PageEvents, OnlyTheLastEventsAreKeptAndAPageThatAsksTooLateIsToldHowManyItMissed) {
  PageEvents events(25s, 3);
  for (int n = 1; n <= 5; ++n) events.publish(compact_json(event(n)));
  Waited late;
  events.wait(0, ReplyOnce(late.reply()));
  EXPECT_EQ(late.get(), (json{{"next", 5}, {"events", {event(3), event(4), event(5)}}, {"missed", 2}}));
  // A number from the future (a page kept across a restart of the shell) waits from now.
  Waited ahead;
  events.wait(99, ReplyOnce(ahead.reply()));
  EXPECT_FALSE(ahead.done());
  events.publish(compact_json(event(6)));
  EXPECT_EQ(ahead.get()["events"], json::array({event(6)}));
}

// A page that went away leaves nothing waiting for long, and the program's end
// answers what is still waiting.
TEST(PageEvents, WaitsEndEmptyAtTheirLimitAndAtTheEnd) {
  Waited expired, ending;
  {
    PageEvents events(100ms);
    events.wait(std::nullopt, ReplyOnce(expired.reply()));
    EXPECT_EQ(expired.get(), (json{{"next", 0}, {"events", json::array()}, {"missed", 0}}));
    EXPECT_EQ(events.waiting(), 0u);
    PageEvents lasting(25s);
    lasting.wait(std::nullopt, ReplyOnce(ending.reply()));
  }
  EXPECT_EQ(ending.get(1s)["events"], json::array());
}

// Through the router, as a page calls it: an outbox job's changes, in order, and the argument's checks.
TEST(PageEvents, ThePageHearsEachStateOfAQueuedJobInOrder) {
  test::AnsweringPrinter printer("127.0.0.61");
  test::TempDir dir;
  AppState state({{printer.host(), printer.port(), "Cocina", "cocina"}});
  OutboxStore store = OutboxStore::open(dir.path() / "outbox.sqlite3");
  PageEvents events(300ms);
  Lanes lanes;
  Outbox outbox(
      store, state.printers, {}, [&events](const OutboxJob& job) { events.publish(job_event(job)); },
      [&lanes](const std::string& lane, std::function<void()> work) { lanes.post(lane, std::move(work)); });
  outbox.start();
  const Router router(state, nullptr, nullptr, &lanes, &outbox, &events);
  const auto call = [&router](std::string_view name, const json& args) {
    Waited w;
    EXPECT_TRUE(router.handle(name, args, w.reply()));
    return w.get();
  };
  std::uint64_t next = call("next_events", {{"after", 0}})["next"];  // nothing yet: waits, then empty
  EXPECT_EQ(next, 0u);
  const std::string id = call("queue_ticket", {{"text", "1 Pollo\n"}, {"role", "cocina"}})["id"];
  std::vector<std::string> states;
  for (int wait = 0; wait < 100 && (states.empty() || states.back() != "printed"); ++wait) {
    const json answer = call("next_events", {{"after", next}});
    EXPECT_EQ(answer["missed"], 0);
    next = answer["next"];
    for (const auto& e : answer["events"]) {
      ASSERT_EQ(e["type"], "job");
      EXPECT_EQ(e["job"]["id"], id);
      EXPECT_EQ(e["job"]["printer"], "Cocina");
      states.push_back(e["job"]["state"]);
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "sending", "printed"}));

  bool ok = true;
  json refusal;
  router.handle("next_events", json{{"after", -1}}, [&](bool o, std::string t) {
    ok = o;
    refusal = json::parse(t);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(refusal,
            "invalid args `after` for command `next_events`: invalid type: integer `-1`, expected u64");
  const Router cli(state, nullptr);
  cli.handle("next_events", json::object(), [&](bool o, std::string t) {
    ok = o;
    refusal = json::parse(t);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(refusal, "Error: solo la ventana de Kestro POS avisa a la pagina");
}

}  // namespace
}  // namespace kestro
