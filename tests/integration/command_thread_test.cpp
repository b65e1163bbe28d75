/*
 * Tests that on_command_thread wraps a CommandHandler so each call returns at once and its work
 * runs later on the CommandThread, one call after another in call order. Replies collects each
 * reply with its tag and the id of the thread that gave it, under a mutex, and wakes anyone
 * waiting. The first test blocks one call on a held mutex and checks that nothing is answered
 * until it is released. The second test sends fifty print and list pairs through a Router and
 * checks that every reply arrives once, in order.
 */
#include "host/command_thread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "support/loopback.hpp"

namespace kestro::host {
namespace {

using nlohmann::json;

// Replies as they arrive, from whichever thread gives them.
class Replies {
 public:
  // Each Reply keeps its own copy of the tag and records "tag ok|err payload" with the answering
  // thread's id, so order and thread can both be checked later.
  Reply reply_for(std::string tag) {
    return [this, tag = std::move(tag)](bool ok, std::string j) {
      std::lock_guard lock(mutex_);
      got_.push_back(tag + (ok ? " ok " : " err ") + j);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // Waits up to 30 seconds for n replies and returns a copy of what arrived; on timeout fewer come
  // back, so the comparison fails instead of hanging, and wait_for(0) returns at once.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> got_;
  std::vector<std::thread::id> threads_;
};

TEST(CommandThread, ACallThatBlocksHoldsUpOnlyTheCallsAfterIt) {
  std::mutex gate;
  // The test thread takes the gate first, so the handler for "stalled" blocks on it until
  // held.unlock() below.
  std::unique_lock held(gate);
  const CommandHandler handler = [&](std::string_view name, const CallArgs&, Reply reply) {
    if (name == "stalled") std::lock_guard wait(gate);
    // A false return marks an unknown command; the expected replies show the wrapper still accepts
    // the call and answers it with an error "Command unknown not found".
    if (name == "unknown") return false;
    reply(true, json(std::string(name)).dump());
    return true;
  };
  Replies replies;
  {
    CommandThread thread;
    const CommandHandler queued = on_command_thread(thread, handler);
    // Each call is handed over at once, the stalled one included.
    for (const char* name : {"stalled", "after", "unknown", "last"})
      EXPECT_TRUE(queued(name, CallArgs(json::object()), replies.reply_for(name)));
    // The pause lets the command thread reach the gate; the later calls wait behind the stalled
    // one, so no reply may exist yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(replies.wait_for(0).empty());
    held.unlock();
    EXPECT_EQ(replies.wait_for(4),
              (std::vector<std::string>{"stalled ok \"stalled\"", "after ok \"after\"",
                                        "unknown err \"Command unknown not found\"", "last ok \"last\""}));
  }
  // Once the thread's scope has ended, every reply must have come from a thread other than the
  // test's.
  for (const auto& id : replies.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(CommandThread, ABurstOfPrintsAndListReadsIsAnsweredInCallOrderEachOnce) {
  test::FakePrinter printer("127.0.0.51");
  AppState state({{printer.host(), printer.port(), "Caja", "caja"}});
  const Router router(state, nullptr);
  Replies replies;
  std::vector<std::string> expected;
  {
    CommandThread thread;
    const CommandHandler queued =
        on_command_thread(thread, [&](std::string_view name, const CallArgs& args, Reply reply) {
          return router.handle(name, args, std::move(reply));
        });
    const std::string printed = json("Impreso OK en 127.0.0.51:" + std::to_string(printer.port())).dump();
    const std::string list = R"([{"ip":"127.0.0.51","port":)" + std::to_string(printer.port()) +
                             R"(,"name":"Caja","role":"caja"}])";
    for (int i = 0; i < 50; ++i) {
      const std::string n = std::to_string(i);
      queued("print_to_ip",
             CallArgs(json{{"text", "Ticket " + n}, {"ip", "127.0.0.51"}, {"port", printer.port()}}),
             replies.reply_for("print " + n));
      queued("get_printers", CallArgs(json::object()), replies.reply_for("list " + n));
      expected.push_back("print " + n + " ok " + printed);
      expected.push_back("list " + n + " ok " + list);
    }
    // The hundred replies must match the interleaved print, list order exactly.
    EXPECT_EQ(replies.wait_for(100), expected);
  }
  // None came twice after the thread finished.
  EXPECT_EQ(replies.wait_for(100).size(), 100u);
  ASSERT_TRUE(printer.wait_for_jobs(50));
  // Job 49 is the last print queued; its bytes are the ticket text between the fixed leading and
  // trailing bytes the print adds.
  EXPECT_EQ(printer.jobs()[49], std::string("\x1b\x40") + "Ticket 49" + "\x1b\x64\x03\x1d\x56\x01");
}

}  // namespace
}  // namespace kestro::host
