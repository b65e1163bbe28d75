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
#include <deque>
#include <functional>
#include <mutex>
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
  Impl(unsigned threads, std::size_t sockets) : pool_(threads), free_sockets_(sockets) {}
  ~Impl() { pool_.join(); }
  asio::any_io_executor executor() { return pool_.get_executor(); }

  // Runs `start` once a probe socket may be opened; first come, first served.
  void with_socket(std::function<void()> start) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (free_sockets_ == 0) {
        waiting_.push_back(std::move(start));
        return;
      }
      --free_sockets_;
    }
    start();
  }

  // A probe's socket is closed: the next waiting probe may open one.
  void socket_closed() {
    std::function<void()> next;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.empty()) {
        ++free_sockets_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    asio::post(pool_.get_executor(), std::move(next));
  }

 private:
  asio::thread_pool pool_;
  std::mutex mutex_;
  std::size_t free_sockets_;
  std::deque<std::function<void()>> waiting_;
};

namespace {

// Two scans at once hold about 508 sockets; the usual soft limit of 1024 is
// shared with everything else the process has open.
constexpr unsigned long wanted_open_files = 4096;

unsigned worker_count(unsigned asked) {
  if (asked != 0) return asked;
  return std::max(2u, std::thread::hardware_concurrency());
}

// Descriptors left for everything else: printer jobs, the printer file, the window.
constexpr unsigned long reserved_files = 256;

std::size_t socket_count(std::size_t asked) {
  if (asked != 0) return asked;
  const std::optional<unsigned long> files = platform::open_file_limit();
  if (!files) return 2048;  // no such limit here; still a bound
  return *files > reserved_files + 64 ? *files - reserved_files : 64;
}

}  // namespace

ScanRuntime::ScanRuntime() : ScanRuntime(Options{}) {}

ScanRuntime::ScanRuntime(Options options) : subnet_(std::move(options.subnet)) {
  platform::raise_open_file_limit(wanted_open_files);
  impl_ = std::make_unique<Impl>(worker_count(options.threads), socket_count(options.max_sockets));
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

// What one probe found: the address, none, or why no socket could be had.
using ProbeResult = Result<std::optional<std::string>>;
using ProbeReport = std::function<void(ProbeResult)>;

// One probe: its socket and its own deadline, on a strand so that the connect
// and the deadline never touch the socket at the same time.
struct Probe {
  explicit Probe(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), socket(strand), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  std::string address;
  ProbeReport done;
};

void finish(Probe& p, ProbeResult result) {
  // Whatever goes wrong here, the host just counts as not found.
  try {
    p.done(std::move(result));
  } catch (...) {
  }
}

}  // namespace

// The runtime's socket pool, for the probes below.
struct ProbeAccess {
  static ScanRuntime::Impl& of(ScanRuntime& r) { return *r.impl_; }
};

namespace {

void probe(ScanRuntime& runtime, std::string address, std::uint16_t port, std::chrono::milliseconds limit,
           ProbeReport done) {
  auto target = platform::parse_socket_address(address + ":" + std::to_string(port));
  auto& impl = ProbeAccess::of(runtime);
  auto p = std::make_shared<Probe>(impl.executor());
  p->address = std::move(address);
  p->done = std::move(done);
  if (!target) {
    // No socket for a target that does not parse.
    return asio::post(p->strand, [p] { finish(*p, std::optional<std::string>()); });
  }
  impl.with_socket([p, &impl, endpoint = platform::to_endpoint(*target), limit] {
    asio::post(p->strand, [p, &impl, endpoint, limit] {
      asio::error_code ec;
      p->socket.open(endpoint.protocol(), ec);
      if (ec) {
        impl.socket_closed();
        return finish(*p, make_error("no se pudo abrir un socket para sondear " + p->address + ": " +
                                     platform::os_error_text(ec.value())));
      }
      p->timer.expires_after(limit);
      p->timer.async_wait([p](const asio::error_code& e) {
        if (e) return;  // cancelled: the connect ended first
        asio::error_code ignored;
        p->socket.close(ignored);  // the pending connect ends with operation_aborted
      });
      p->socket.async_connect(endpoint, [p, &impl](const asio::error_code& e) {
        p->timer.cancel();
        asio::error_code ignored;
        p->socket.close(ignored);  // accepted or not, nothing is sent or read
        impl.socket_closed();
        finish(*p, e ? std::optional<std::string>() : std::optional<std::string>(std::move(p->address)));
      });
    });
  });
}

}  // namespace

void probe_host(ScanRuntime& runtime, std::string address, std::uint16_t port,
                std::chrono::milliseconds limit, ProbeDone done) {
  // A probe that could not get a socket found nothing either.
  probe(runtime, std::move(address), port, limit,
        [done = std::move(done)](ProbeResult r) { done(r.ok() ? std::move(r).value() : std::nullopt); });
}

void scan_hosts(ScanRuntime& runtime, const ScanTarget& target, ScanDone done) {
  constexpr int hosts = 254;
  struct Scan {
    std::vector<ProbeResult> found{hosts, ProbeResult(std::optional<std::string>())};
    std::atomic<int> left{hosts};
    ScanDone done;
  };
  auto scan = std::make_shared<Scan>();
  scan->done = std::move(done);
  for (int host = 1; host <= hosts; ++host) {
    probe(runtime, target.subnet + "." + std::to_string(host), target.port, target.limit,
          [scan, slot = host - 1](ProbeResult found) {
            // Each probe owns its slot; the last one to end collects them in host order.
            scan->found[slot] = std::move(found);
            if (scan->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            std::vector<std::string> result;
            for (auto& f : scan->found) {
              if (!f) return scan->done(make_error(f.error()));  // the first host that could not be tried
              if (f.value()) result.push_back(std::move(*f.value()));
            }
            scan->done(std::move(result));
          });
  }
}

std::string scan_subnet_of(const ScanRuntime& runtime) {
  return runtime.subnet().empty() ? current_scan_subnet().subnet : runtime.subnet();
}

void scan_printers(ScanRuntime& runtime, std::optional<std::uint16_t> port, ScanDone done) {
  ScanTarget target;
  target.port = port.value_or(default_scan_port);
  target.subnet = scan_subnet_of(runtime);
  scan_hosts(runtime, target, std::move(done));
}

}  // namespace kestro
