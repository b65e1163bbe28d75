// 200 tickets over four printers, one of which accepts and never reads (a
// stalled kitchen printer): how long until the three healthy printers have
// printed theirs, against the same work with no stalled printer, for the lanes
// and for one line of all exchanges (every printer waits for the one before).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "printing/lanes.hpp"
#include "support/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kestro::test::FakePrinter;

constexpr std::chrono::seconds give_up{60};

struct Figure {
  double seconds = 0;
  int healthy_printed = 0;
  bool finished = false;
};

// Queues `tickets` round robin over the four printers from one thread, as the
// command thread does, and times the healthy printers' replies.
Figure run(int tickets, bool stalled, bool lanes_on) {
  std::vector<std::unique_ptr<FakePrinter>> printers;
  const char* hosts[] = {"127.0.0.70", "127.0.0.71", "127.0.0.72", "127.0.0.73"};
  for (int i = 0; i < 4; ++i) {
    const auto mode = stalled && i == 0 ? FakePrinter::Mode::never_read : FakePrinter::Mode::record;
    printers.push_back(std::make_unique<FakePrinter>(hosts[i], 0, mode));
  }
  std::vector<kestro::PrinterConfig> list;
  for (int i = 0; i < 4; ++i)
    list.push_back(
        {printers[i]->host(), printers[i]->port(), "P" + std::to_string(i), "r" + std::to_string(i)});
  kestro::AppState state(list);
  auto lanes = lanes_on ? std::make_unique<kestro::Lanes>() : nullptr;
  const kestro::Router router(state, nullptr, nullptr, lanes.get());

  std::mutex mutex;
  std::condition_variable changed;
  int healthy_left = 0;
  const std::string body(48 * 1024, 'x');  // a ticket with a logo: more than a stalled printer's buffers
  for (int t = 0; t < tickets; ++t) healthy_left += (t % 4 != 0) ? 1 : 0;
  const int healthy_total = healthy_left;
  const auto started = Clock::now();
  Clock::time_point last_healthy = started;

  std::thread caller([&] {
    for (int t = 0; t < tickets; ++t) {
      const bool healthy = t % 4 != 0;
      router.handle("print_ticket", nlohmann::json{{"text", body}, {"role", "r" + std::to_string(t % 4)}},
                    [&, healthy](bool, const std::string&) {
                      if (!healthy) return;
                      std::lock_guard lock(mutex);
                      --healthy_left;
                      last_healthy = Clock::now();
                      changed.notify_all();
                    });
    }
  });
  Figure f;
  {
    std::unique_lock lock(mutex);
    f.finished = changed.wait_for(lock, give_up, [&] { return healthy_left == 0; });
    f.healthy_printed = healthy_total - healthy_left;
    f.seconds = std::chrono::duration<double>((f.finished ? last_healthy : Clock::now()) - started).count();
  }
  // Ends the stalled printer, so what still waits for it fails at once.
  printers[0].reset();
  caller.join();
  lanes.reset();
  return f;
}

void print_row(const char* what, const Figure& clean, const Figure& stalled) {
  if (stalled.finished)
    std::printf("%-26s %9.3f s %9.3f s %8.2f\n", what, clean.seconds, stalled.seconds,
                stalled.seconds / clean.seconds);
  else
    std::printf("%-26s %9.3f s   > %3lld s   > %6.0f  (%d healthy tickets printed by then)\n", what,
                clean.seconds, static_cast<long long>(give_up.count()), stalled.seconds / clean.seconds,
                stalled.healthy_printed);
}

// The median of `rounds` runs, made alternately with and without the stall so
// both see the same machine.
std::pair<Figure, Figure> median_pair(int rounds, int tickets, bool lanes_on) {
  std::vector<Figure> clean, stalled;
  for (int r = 0; r < rounds; ++r) {
    clean.push_back(run(tickets, false, lanes_on));
    stalled.push_back(run(tickets, true, lanes_on));
    if (!stalled.back().finished) break;  // one wait of a minute says it all
  }
  const auto by_time = [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; };
  std::sort(clean.begin(), clean.end(), by_time);
  std::sort(stalled.begin(), stalled.end(), by_time);
  return {clean[clean.size() / 2], stalled[stalled.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int tickets = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("%d tickets round robin over 4 printers; printer 0 accepts and never reads when stalled.\n",
              tickets);
  std::printf("Time until the 3 healthy printers have printed theirs, median of %d rounds\n", rounds);
  std::printf("(goal: ratio <= 1.1 with lanes).\n\n");
  std::printf("%-26s %11s %11s %8s\n", "order", "no stall", "stalled", "ratio");
  const auto [lanes_clean, lanes_stalled] = median_pair(rounds, tickets, true);
  print_row("a lane per printer", lanes_clean, lanes_stalled);
  const auto [line_clean, line_stalled] = median_pair(rounds, tickets, false);
  print_row("one line (no lanes)", line_clean, line_stalled);
  return 0;
}
