// The cost of one print_to_ip job through the router, against a bare socket
// loop doing the same connect, writes and close, side by side on one printer;
// and the same router writing the job log, to show what a line costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "joblog/job_log.hpp"
#include "printing/escpos.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The same text goes to the router as `text` and to the bare loop as its second piece, so both
// paths carry the same ticket bytes.
const std::string ticket =
    "Mesa 12\n2 x Cafe con leche   3.00\n1 x Tostada        2.50\nTotal             5.50\n";

// Connects, sends its four pieces in a fixed order, then closes. MSG_NOSIGNAL makes a send to a
// closed peer return an error instead of raising SIGPIPE.
void bare_job(const sockaddr_in& to) {
  // Static, so the escape sequences are built on the first call only and the timed loops do not
  // pay for them.
  static const std::string init(kestro::escpos::initialise), feed = kestro::escpos::feed_lines(3),
                                                             cut(kestro::escpos::partial_cut);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::perror("connect");
  for (const std::string* piece : {&init, &ticket, &feed, &cut})
    ::send(fd, piece->data(), piece->size(), MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = 7;
  kestro::test::FakePrinter printer("127.0.0.61");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(printer.port());
  ::inet_pton(AF_INET, printer.host().c_str(), &to.sin_addr);

  // An empty printer list: print_to_ip takes its address from `args`, so neither router needs a
  // configured printer.
  kestro::AppState state({});
  const kestro::Router router(state, nullptr);
  const kestro::test::TempDir logs;
  kestro::JobLog job_log(logs.path());
  const kestro::Router logging(state, nullptr, &job_log);
  const nlohmann::json args{{"text", ticket}, {"ip", printer.host()}, {"port", printer.port()}};

  std::vector<double> ours, bare, logged, ratios, log_ratios;
  // A running total, since the printer counts jobs across every loop: with 1000 jobs it is 3000
  // after the first round and 21000 after the seventh.
  std::size_t expected = 0;
  for (int r = 0; r < rounds; ++r) {
    // Rotate which loop goes first, so none always runs on a warm cache.
    double us[3] = {0, 0, 0};  // ours, bare, logged
    for (int third = 0; third < 3; ++third) {
      // Round 0 runs ours, bare, logged; round 1 runs bare, logged, ours; round 2 runs logged,
      // ours, bare.
      const int which = (third + r) % 3;
      const auto t0 = Clock::now();
      for (int i = 0; i < jobs; ++i) {
        if (which == 1) {
          bare_job(to);
        } else {
          (which == 0 ? router : logging).handle("print_to_ip", args, [](bool ok, std::string) {
            if (!ok) std::abort();
          });
        }
      }
      // The clock stops before wait_for_jobs, so the figure covers the sending side only; the wait
      // keeps jobs the printer has not yet read from spilling into the next loop's time.
      us[which] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / jobs;
      expected += jobs;
      printer.wait_for_jobs(expected);
    }
    ours.push_back(us[0]);
    bare.push_back(us[1]);
    logged.push_back(us[2]);
    // The ratios are taken round by round, and their median is printed, so each ratio compares
    // loops from the same round.
    ratios.push_back(us[0] / us[1]);
    log_ratios.push_back(us[2] / us[0]);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("print_to_ip through the router: %.1f us/job (median of %d rounds of %d jobs)\n", median(ours),
              rounds, jobs);
  std::printf("bare socket loop:               %.1f us/job\n", median(bare));
  std::printf("ratio (goal <= 1.5):            %.2f\n", median(ratios));
  std::printf("the same, writing the job log:  %.1f us/job\n", median(logged));
  std::printf("ratio logged / not logged:      %.2f\n", median(log_ratios));
  return 0;
}
