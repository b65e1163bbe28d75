// A till without a window, for the outbox's process tests: its APPDATA, one
// kitchen printer, the real store, lanes and outbox. It queues tickets as a
// page would, prints "queued N ID" once each id is answered, and, with
// --until-done, ends once no job waits. With --direct it is the till without an
// outbox, the baseline: each ticket goes out by print_ticket, as the page would
// call it, and "printed N" or "failed N" says what the cashier was told.
//   outbox_till --printer IP:PORT [--name NAME] [--queue N] [--from K] [--every MS]
//               [--label TEXT] [--until-done] [--direct]
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "commands/app_state.hpp"
#include "outbox/outbox.hpp"
#include "printing/lanes.hpp"
#include "printing/print_commands.hpp"

int main(int argc, char** argv) {
  using namespace kestro;
  using namespace std::chrono_literals;
  // Never outlives the test that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string printer, name = "Cocina", label = "till";
  int queue = 0, from = 0, every_ms = 0;
  bool until_done = false, direct = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--printer")
      printer = next();
    else if (a == "--name")
      name = next();
    else if (a == "--queue")
      queue = std::atoi(next().c_str());
    else if (a == "--from")
      from = std::atoi(next().c_str());
    else if (a == "--every")
      every_ms = std::atoi(next().c_str());
    else if (a == "--label")
      label = next();
    else if (a == "--until-done")
      until_done = true;
    else if (a == "--direct")
      direct = true;
    else
      return 2;
  }
  const auto colon = printer.rfind(':');
  if (colon == std::string::npos) return 2;
  AppState state({{printer.substr(0, colon),
                   static_cast<std::uint16_t>(std::atoi(printer.c_str() + colon + 1)), name, "cocina"}});
  if (direct) {
    for (int n = from; n < queue; ++n) {
      const std::string text = label + " ticket " + std::to_string(n) + "\n";
      const auto told =
          print_ticket(PrintJob{PrintJob::Form::text, text, std::nullopt}, "cocina", state.printers);
      std::printf("%s %d\n", told ? "printed" : "failed", n);
      std::fflush(stdout);
      if (every_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
    }
    return 0;
  }
  OutboxStore store = OutboxStore::open(*outbox_file_path());
  if (!store.usable()) {
    std::cerr << store.problem() << "\n";
    return 1;
  }
  // The shape of the real pauses, shorter, so a test's rush fits in seconds.
  OutboxTiming timing;
  timing.first_pause = 100ms;
  timing.max_pause = 800ms;
  timing.redirect_after = 6s;
  timing.answer = {10s, 1s};
  Lanes lanes;
  Outbox outbox(
      store, state.printers, timing, {},
      [&lanes](const std::string& lane, std::function<void()> work) { lanes.post(lane, std::move(work)); });
  outbox.start();
  for (int n = from; n < queue; ++n) {
    const std::string text = label + " ticket " + std::to_string(n) + "\n";
    const PrintJob job{PrintJob::Form::text, text, std::nullopt};
    auto id = outbox.queue(job, "cocina");
    if (!id) {
      std::cerr << id.error() << "\n";
      return 1;
    }
    std::printf("queued %d %s\n", n, id.value().c_str());
    std::fflush(stdout);
    if (every_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
  for (;;) {
    std::this_thread::sleep_for(100ms);
    if (!until_done) continue;
    auto pending = store.list(0);
    if (pending && pending.value().empty()) return 0;
  }
}
