// The virtual printer against hostile jobs: time and peak memory of decoding
// a control-byte flood, a 100,000-tab line and a style-per-character line, of
// decoding and drawing jobs of thousands of QR codes, and of the server under
// 40 concurrent 16 MiB senders and while a job of QR codes is drawn (how long
// a normal ticket on another connection waits). Each case runs in a child
// process so its peak memory is its own; the baseline beside it reads the same
// bytes once (a checksum), in the same way.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "escpos_decoder.hpp"
#include "platform/net.hpp"
#include "printer_server.hpp"
#include "receipt_render.hpp"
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

// `count` QR codes of `size` bytes of data each, module 4: a job a page might
// send by mistake, or a client on purpose.
std::string qr_job(std::size_t count, std::size_t size) {
  std::string job = "\x1d(k\x03\x00\x31\x43\x04";
  for (std::size_t i = 0; i < count; ++i) {
    std::string data = "https://pos.example/t/" + std::to_string(i) + "?";
    data.resize(size, 'x');
    const std::size_t p = data.size() + 3;
    job += "\x1d(k" + std::string(1, static_cast<char>(p & 0xff)) + static_cast<char>(p >> 8) +
           "\x31\x50\x30" + data;
    job += std::string("\x1d(k\x03\x00\x31\x51\x30", 8);
  }
  return job;
}

void draw_case(const char* name, const std::string& bytes) {
  const Figures base = in_child([&] { checksum(bytes); });
  const Figures ours = in_child([&] {
    kestro::test::TempDir out;
    const auto job = kestro::vprinter::decode_escpos(bytes);
    checksum(kestro::vprinter::transcript(job));
    (void)kestro::vprinter::render_png(job, kestro::vprinter::Paper::mm80, out.path() / "job.png");
  });
  std::printf("%-34s decode+draw %7.3f s %8ld KiB | read once %7.3f s %8ld KiB (%zu bytes)\n", name,
              ours.seconds, ours.peak_kib, base.seconds, base.peak_kib, bytes.size());
}

// A job of QR codes on one connection, then a normal ticket on another: how
// long from the ticket's last byte until it is drawn, and the whole run's peak.
void ticket_beside(const std::string& big) {
  using namespace std::chrono;
  kestro::test::TempDir out;
  std::ostringstream log;
  kestro::vprinter::ServerOptions options;
  options.listen.push_back(*kestro::platform::parse_socket_address("127.0.0.72:0"));
  options.out = out.path();
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> ticket_drawn, big_drawn;
  kestro::vprinter::VirtualPrinter printer(options, log, [&](const kestro::vprinter::JobRecord& r) {
    const std::lock_guard<std::mutex> lock(m);
    (r.job.bytes == big.size() ? big_drawn : ticket_drawn) = Clock::now();
    cv.notify_all();
  });
  const std::string station = printer.open().value().at(0);
  std::thread server([&] { printer.run(); });
  const auto address = *kestro::platform::parse_socket_address(station);
  std::thread sender([&] {
    auto s = kestro::platform::connect_tcp(address, seconds(5));
    if (s.ok()) (void)kestro::platform::send_all(s.value(), big, seconds(60));
  });
  sender.join();
  const auto sent = Clock::now();
  {
    auto s = kestro::platform::connect_tcp(address, seconds(5));
    if (s.ok()) (void)kestro::platform::send_all(s.value(), "Mesa 4\n1 x Caf\xc3\xa9 1,80\n", seconds(5));
  }
  const auto ticket_sent = Clock::now();
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, seconds(120), [&] { return ticket_drawn && big_drawn; });
  }
  printer.stop();
  server.join();
  std::printf(
      "  ticket beside it: drawn %.3f s after it was sent; the big job drawn %.3f s after its last byte\n",
      ticket_drawn ? duration<double>(*ticket_drawn - ticket_sent).count() : -1.0,
      big_drawn ? duration<double>(*big_drawn - sent).count() : -1.0);
  std::fflush(stdout);  // the child ends with _exit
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

  const std::string qr8000 = qr_job(8000, 500);
  draw_case("8,000 QR codes in one job", qr8000);
  std::string qr16;
  while (qr16.size() < (16u << 20)) qr16 += qr_job(1000, 120);
  draw_case("16 MiB of QR codes", qr16);
  const Figures beside = in_child([&] { ticket_beside(qr16); });
  std::printf("server, 16 MiB of QR codes and a ticket: %.2f s, peak %ld KiB\n", beside.seconds,
              beside.peak_kib);

  const Figures idle = in_child([] { flood_server(40, 0, false); });
  const Figures flood = in_child([] { flood_server(40, 16 << 20, true); });
  std::printf(
      "server, 40 x 16 MiB senders at once: %.2f s, peak %ld KiB | 40 empty connections: peak %ld KiB\n",
      flood.seconds, flood.peak_kib, idle.peak_kib);
  return 0;
}
