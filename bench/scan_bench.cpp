// Wall time of a discovery scan of 127.0.0.1 to 254 where every host is silent,
// and where every host refuses, next to a model of the reference design: one
// blocking 300 ms probe at a time on each of as many worker threads as cores.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"
#include "printers/scan.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestro::test::SilentHost;

constexpr const char* subnet = "127.0.0";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Run {
  double ms = 0;
  std::size_t found = 0;
};

// Starts one scan; the future gets the number of addresses found.
std::future<std::size_t> start_scan(kestro::ScanRuntime& runtime, std::uint16_t port) {
  auto done = std::make_shared<std::promise<std::size_t>>();
  auto found = done->get_future();
  kestro::scan_hosts(
      runtime, {subnet, port, kestro::probe_limit},
      [done](kestro::Result<std::vector<std::string>> f) { done->set_value(f.ok() ? f.value().size() : 0); });
  return found;
}

Run our_scan(kestro::ScanRuntime& runtime, std::uint16_t port) {
  const auto start = Clock::now();
  const std::size_t n = start_scan(runtime, port).get();
  return {ms_since(start), n};
}

// Two scans started together; the time until both have answered.
Run two_scans(kestro::ScanRuntime& runtime, std::uint16_t port) {
  const auto start = Clock::now();
  auto a = start_scan(runtime, port);
  auto b = start_scan(runtime, port);
  const std::size_t n = a.get() + b.get();
  return {ms_since(start), n};
}

// The reference design: each worker takes the next host and blocks in its
// connect for up to the limit.
Run model_scan(unsigned workers, std::uint16_t port) {
  std::atomic<int> next{1};
  std::atomic<std::size_t> found{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (int h = next++; h <= 254; h = next++) {
        const auto target = kestro::platform::parse_socket_address(
            std::string(subnet) + "." + std::to_string(h) + ":" + std::to_string(port));
        if (target && kestro::platform::connect_tcp(*target, kestro::probe_limit)) ++found;
      }
    });
  }
  for (auto& t : pool) t.join();
  return {ms_since(start), found.load()};
}

template <class F>
Run median_of(int runs, F f) {
  std::vector<Run> r;
  for (int i = 0; i < runs; ++i) r.push_back(f());
  std::sort(r.begin(), r.end(), [](const Run& x, const Run& y) { return x.ms < y.ms; });
  return r[r.size() / 2];
}

// One silent listener on every host 1 to 254, all on the same port.
std::vector<std::unique_ptr<SilentHost>> silent_network(std::uint16_t& port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    port = kestro::test::unused_port("127.0.0.1");
    std::vector<std::future<std::unique_ptr<SilentHost>>> making;
    for (int h = 1; h <= 254; ++h) {
      making.push_back(std::async(std::launch::async, [h, p = port] {
        return std::make_unique<SilentHost>(std::string(subnet) + "." + std::to_string(h), p);
      }));
    }
    std::vector<std::unique_ptr<SilentHost>> hosts;
    bool ok = true;
    for (auto& m : making) {
      try {
        hosts.push_back(m.get());
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (ok) return hosts;
  }
  throw std::runtime_error("no port free on all of 127.0.0.1 to 254");
}

void row(const char* what, const Run& ours, const Run& model) {
  std::printf("%-14s %10.1f ms %14.1f ms %9.1fx   (found %zu / %zu)\n", what, ours.ms, model.ms,
              model.ms / ours.ms, ours.found, model.found);
}

}  // namespace

int main() {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  kestro::ScanRuntime runtime({.threads = 0, .subnet = subnet});
  std::printf("scan of %s.1 to %s.254, probe limit %lld ms, model on %u worker threads\n", subnet, subnet,
              static_cast<long long>(kestro::probe_limit.count()), workers);
  std::printf("%-14s %13s %17s %10s\n", "network", "this scan", "reference model", "ratio");

  const std::uint16_t refused = kestro::test::unused_port("127.0.0.1");
  our_scan(runtime, refused);  // warm-up: threads, allocator
  const Run ours_refused = median_of(7, [&] { return our_scan(runtime, refused); });
  const Run model_refused = median_of(7, [&] { return model_scan(workers, refused); });
  row("all refusing", ours_refused, model_refused);

  std::uint16_t port = 0;
  const auto hosts = silent_network(port);
  const Run ours_silent = median_of(3, [&] { return our_scan(runtime, port); });
  const Run model_silent = model_scan(workers, port);
  row("all silent", ours_silent, model_silent);

  const Run both = two_scans(runtime, port);
  std::printf("two scans at once, all silent: %.1f ms until both answered (found %zu)\n", both.ms,
              both.found);
  return 0;
}
