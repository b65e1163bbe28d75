#include "printers/scan.hpp"

#include <algorithm>
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <thread>
#include <utility>

#include "kestro/build_config.hpp"
#include "platform/asio_endpoint.hpp"
#include "platform/net.hpp"
#include "platform/system.hpp"
#include "printers/subnet.hpp"

namespace kestro {

std::string_view to_string(SubnetSource source) {
  switch (source) {
    case SubnetSource::pinned:
      return "pinned";
    case SubnetSource::detected:
      return "detected";
    case SubnetSource::fallback:
      return "fallback";
  }
  return "fallback";
}

ScanSubnet choose_scan_subnet(std::string_view pinned, const std::optional<std::string>& detected) {
  if (!pinned.empty()) return {std::string(pinned), SubnetSource::pinned};
  if (detected) return {*detected, SubnetSource::detected};
  return {std::string(fallback_subnet), SubnetSource::fallback};
}

ScanSubnet current_scan_subnet() {
  // A pinned build never asks the system.
  if (!build::scan_subnet.empty()) return choose_scan_subnet(build::scan_subnet, std::nullopt);
  return choose_scan_subnet({}, get_local_subnet());
}

class ScanRuntime::Impl {
 public:
  explicit Impl(unsigned threads) : pool_(threads) {}
  ~Impl() { pool_.join(); }
  asio::any_io_executor executor() { return pool_.get_executor(); }

 private:
  asio::thread_pool pool_;
};

namespace {

// Two scans at once hold about 508 sockets; the usual soft limit of 1024 is
// shared with everything else the process has open.
constexpr unsigned long wanted_open_files = 4096;

unsigned worker_count(unsigned asked) {
  if (asked != 0) return asked;
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

ScanRuntime::ScanRuntime() : ScanRuntime(Options{}) {}

ScanRuntime::ScanRuntime(Options options) : subnet_(std::move(options.subnet)) {
  platform::raise_open_file_limit(wanted_open_files);
  impl_ = std::make_unique<Impl>(worker_count(options.threads));
}

ScanRuntime::~ScanRuntime() = default;

void ScanRuntime::spawn(std::function<void()> task) {
  asio::post(impl_->executor(), [task = std::move(task)] {
    // A fault in a task must not take the worker, and the process, with it.
    try {
      task();
    } catch (...) {
    }
  });
}

namespace {

// One probe: its socket and its own deadline, on a strand so that the connect
// and the deadline never touch the socket at the same time.
struct Probe {
  explicit Probe(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), socket(strand), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  std::string address;
  ProbeDone done;
};

void finish(Probe& p, bool accepted) {
  // Whatever goes wrong here, the host just counts as not found.
  try {
    p.done(accepted ? std::optional<std::string>(std::move(p.address)) : std::nullopt);
  } catch (...) {
  }
}

}  // namespace

void probe_host(ScanRuntime& runtime, std::string address, std::uint16_t port,
                std::chrono::milliseconds limit, ProbeDone done) {
  auto target = platform::parse_socket_address(address + ":" + std::to_string(port));
  auto p = std::make_shared<Probe>(runtime.impl_->executor());
  p->address = std::move(address);
  p->done = std::move(done);
  asio::post(p->strand, [p, target = std::move(target), limit] {
    if (!target) return finish(*p, false);  // no socket for a target that does not parse
    p->timer.expires_after(limit);
    p->timer.async_wait([p](const asio::error_code& ec) {
      if (ec) return;  // cancelled: the connect ended first
      asio::error_code ignored;
      p->socket.close(ignored);  // the pending connect ends with operation_aborted
    });
    p->socket.async_connect(platform::to_endpoint(*target), [p](const asio::error_code& ec) {
      p->timer.cancel();
      asio::error_code ignored;
      p->socket.close(ignored);  // accepted or not, nothing is sent or read
      finish(*p, !ec);
    });
  });
}

void scan_hosts(ScanRuntime& runtime, const ScanTarget& target, ScanDone done) {
  constexpr int hosts = 254;
  struct Scan {
    std::array<std::optional<std::string>, hosts> found;
    std::atomic<int> left{hosts};
    ScanDone done;
  };
  auto scan = std::make_shared<Scan>();
  scan->done = std::move(done);
  for (int host = 1; host <= hosts; ++host) {
    probe_host(runtime, target.subnet + "." + std::to_string(host), target.port, target.limit,
               [scan, slot = host - 1](std::optional<std::string> found) {
                 // Each probe owns its slot; the last one to end collects them in host order.
                 scan->found[slot] = std::move(found);
                 if (scan->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
                 std::vector<std::string> result;
                 for (auto& f : scan->found)
                   if (f) result.push_back(std::move(*f));
                 scan->done(std::move(result));
               });
  }
}

void scan_printers(ScanRuntime& runtime, std::optional<std::uint16_t> port, ScanDone done) {
  ScanTarget target;
  target.port = port.value_or(default_scan_port);
  target.subnet = runtime.subnet().empty() ? current_scan_subnet().subnet : runtime.subnet();
  scan_hosts(runtime, target, std::move(done));
}

}  // namespace kestro
