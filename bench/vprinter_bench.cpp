// The virtual printer against hostile jobs: time and peak memory of decoding
// a control-byte flood, a 100,000-tab line and a style-per-character line, and
// of the server under 40 concurrent 16 MiB senders. Each case runs in a child
// process so its peak memory is its own; the baseline beside it reads the same
// bytes once (a checksum), in the same way.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "escpos_decoder.hpp"
#include "platform/net.hpp"
#include "printer_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `work` in a child; its wall time and peak resident size.
Figures in_child(const std::function<void()>& work) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), usage.ru_maxrss};
}

volatile unsigned sink = 0;
void checksum(const std::string& bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum = sum * 31 + static_cast<unsigned char>(c);
  sink = sum;
}

void decode_case(const char* name, const std::function<std::string()>& make) {
  const std::string bytes = make();  // shared with both children
  const Figures base = in_child([&] { checksum(bytes); });
  const Figures ours = in_child([&] {
    const auto job = kestro::vprinter::decode_escpos(bytes);
    checksum(kestro::vprinter::transcript(job));
  });
  std::printf(
      "%-34s decode+transcript %7.3f s %8ld KiB | read once %7.3f s %8ld KiB | x%.1f time, x%.1f memory\n",
      name, ours.seconds, ours.peak_kib, base.seconds, base.peak_kib, ours.seconds / base.seconds,
      static_cast<double>(ours.peak_kib) / static_cast<double>(base.peak_kib));
}

// Sends `senders` jobs of `size` bytes at once to a virtual printer in this
// child, and waits for all of them to be logged.
void flood_server(int senders, std::size_t size, bool serve) {
  kestro::test::TempDir out;
  std::ostringstream log;
  kestro::vprinter::ServerOptions options;
  options.listen.push_back(*kestro::platform::parse_socket_address("127.0.0.71:0"));
  options.out = out.path();
  std::atomic<int> done{0};
  kestro::vprinter::VirtualPrinter printer(options, log, [&](const kestro::vprinter::JobRecord&) { ++done; });
  const std::string station = printer.open().value().at(0);
  std::thread server([&] { printer.run(); });
  const auto address = *kestro::platform::parse_socket_address(station);
  const std::string body(size, '\x01');
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      auto s = kestro::platform::connect_tcp(address, std::chrono::seconds(5));
      if (s.ok())
        (void)kestro::platform::send_all(s.value(), serve ? std::string_view(body) : std::string_view(),
                                         std::chrono::seconds(60));
    });
  }
  for (auto& t : threads) t.join();
  while (serve && done < senders) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  printer.stop();
  server.join();
}

}  // namespace

int main() {
  decode_case("16 MiB of 0x01", [] { return std::string(16 << 20, '\x01'); });
  decode_case("100,000 tabs at double width",
              [] { return "\x1d\x21\x10" + std::string(100000, '\t') + "\n"; });
  decode_case("16 MiB, a style per character", [] {
    const std::string bold("\x1b\x45\x01x", 4), plain("\x1b\x45\x00y", 4);
    std::string s;
    for (std::size_t i = 0; s.size() < (16u << 20); ++i) s += i % 2 ? bold : plain;
    return s + "\n";
  });
  decode_case("16 MiB of ESC i (cuts)", [] {
    std::string s;
    while (s.size() < (16u << 20)) s += "\x1b\x69";
    return s;
  });

  const Figures idle = in_child([] { flood_server(40, 0, false); });
  const Figures flood = in_child([] { flood_server(40, 16 << 20, true); });
  std::printf(
      "server, 40 x 16 MiB senders at once: %.2f s, peak %ld KiB | 40 empty connections: peak %ld KiB\n",
      flood.seconds, flood.peak_kib, idle.peak_kib);
  return 0;
}
