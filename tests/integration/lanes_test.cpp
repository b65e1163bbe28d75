#include "printing/lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "common/reply_once.hpp"
#include "support/arrivals.hpp"
#include "support/loopback.hpp"

namespace kestro {
namespace {

using nlohmann::json;
using test::FakePrinter;

using Log = test::Arrivals;

TEST(Lanes, OneLaneKeepsItsOrderAlonePerPrinterWhileAnotherLaneRunsBesideIt) {
  Lanes lanes;
  std::promise<void> b_ran;
  auto b_done = b_ran.get_future();
  std::atomic<int> inside_a{0};
  std::atomic<bool> overlapped{false};
  Log order;
  for (int i = 0; i < 20; ++i) {
    lanes.post("a", [&, i] {
      if (++inside_a > 1) overlapped = true;
      // The first job of lane a waits for lane b: it can end only if b runs beside it.
      if (i == 0) b_done.wait();
      order.add("a" + std::to_string(i));
      --inside_a;
    });
  }
  lanes.post("b", [&] { b_ran.set_value(); });
  const auto got = order.wait_for(20);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "a" + std::to_string(i));
  EXPECT_FALSE(overlapped);
}

TEST(Lanes, AJobDroppedAtTheEndStillAnswersItsCall) {
  Log replies;
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    Lanes lanes;
    std::promise<void> started;
    lanes.post("p", [&, released] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
    const ReplyOnce waiting([&](bool ok, std::string j) { replies.add((ok ? "ok " : "err ") + j); });
    lanes.post("p", [waiting] { waiting(true, "\"never\""); });
    lanes.close();
    release.set_value();
  }
  EXPECT_EQ(replies.wait_for(1),
            std::vector<std::string>{"err " + json(std::string(unanswered_text)).dump()});
}

// A kitchen printer that takes its time (a slow or busy printer) holds up only
// the kitchen: the drawer, the cash desk's ticket and the list answer before the
// kitchen's first ticket, and the kitchen's tickets keep their call order.
TEST(Lanes, ASlowKitchenHoldsUpOnlyTheKitchen) {
  FakePrinter kitchen("127.0.0.40", 0, FakePrinter::Mode::slow, 16 * 1024);
  FakePrinter cash("127.0.0.41");
  AppState state(
      {{cash.host(), cash.port(), "Caja", "caja"}, {kitchen.host(), kitchen.port(), "Cocina", "cocina"}});
  Lanes lanes;
  const Router router(state, nullptr, nullptr, &lanes);
  Log replies;
  const auto tagged = [&](std::string tag) {
    return [&replies, tag](bool ok, std::string j) { replies.add(tag + (ok ? " ok " : " err ") + j); };
  };
  const std::string big(12 * 1024, 'k');
  for (int i = 0; i < 3; ++i)
    router.handle("print_ticket", json{{"text", big + std::to_string(i)}, {"role", "cocina"}},
                  tagged("cocina" + std::to_string(i)));
  router.handle("open_drawer", json::object(), tagged("drawer"));
  router.handle("print_ticket", json{{"text", "cuenta"}, {"role", "caja"}}, tagged("caja"));
  router.handle("get_printers", json::object(), tagged("list"));

  const auto got = replies.wait_for(6);
  ASSERT_EQ(got.size(), 6u);
  // The list answers on the calling thread, the cash desk's two jobs in order on
  // their lane, all three before the kitchen's first ticket is through.
  std::vector<std::string> first(got.begin(), got.begin() + 3);
  const auto list =
      std::find_if(first.begin(), first.end(), [](const auto& l) { return l.rfind("list ok ", 0) == 0; });
  ASSERT_NE(list, first.end()) << got[0] << " | " << got[1] << " | " << got[2];
  first.erase(list);
  EXPECT_EQ(first, (std::vector<std::string>{"drawer ok \"Cajon abierto\"",
                                             "caja ok " + json("Impreso OK en Caja (127.0.0.41)").dump()}));
  const std::string printed = json("Impreso OK en Cocina (127.0.0.40)").dump();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[3 + i], "cocina" + std::to_string(i) + " ok " + printed);
  ASSERT_TRUE(kitchen.wait_for_jobs(3, std::chrono::seconds(30)));
  const auto jobs = kitchen.jobs();
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(jobs[i].find(big + std::to_string(i) + "\x1b\x64\x03"), std::string::npos) << "ticket " << i;
}

}  // namespace
}  // namespace kestro
