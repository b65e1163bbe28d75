#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestro {

inline constexpr std::uint16_t default_scan_port = 9100;
inline constexpr std::string_view fallback_subnet = "192.168.1";
inline constexpr std::chrono::milliseconds probe_limit{300};

// Where the subnet of a scan came from.
enum class SubnetSource { pinned, detected, fallback };
std::string_view to_string(SubnetSource source);

struct ScanSubnet {
  std::string subnet;
  SubnetSource source;
};

// A non-empty pin wins, then what detection found, then the fallback.
ScanSubnet choose_scan_subnet(std::string_view pinned, const std::optional<std::string>& detected);

// The subnet a scan uses now: the build's pin, or else detection (which may
// block while the system is asked), or else the fallback.
ScanSubnet current_scan_subnet();

// The async runtime of the scans: a pool of worker threads that runs detached
// tasks and waits on all probe sockets at once.
class ScanRuntime {
 public:
  struct Options {
    unsigned threads = 0;  // 0: one per core, at least two
    // When set, every scan of this runtime uses it instead of the pin or
    // detection: tests pin loopback here so that even a build without the pin
    // cannot reach past this machine.
    std::string subnet;
    // Probe sockets open at once across all scans of this runtime; further
    // probes wait for one to close. 0: the open-file limit less a reserve.
    std::size_t max_sockets = 0;
  };

  ScanRuntime();
  explicit ScanRuntime(Options options);
  ~ScanRuntime();  // waits for the tasks and probes still running
  ScanRuntime(const ScanRuntime&) = delete;
  ScanRuntime& operator=(const ScanRuntime&) = delete;

  // Runs `task` on a worker thread; nothing waits for it.
  void spawn(std::function<void()> task);

  const std::string& subnet() const { return subnet_; }

 private:
  friend struct ProbeAccess;
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::string subnet_;
};

using ProbeDone = std::function<void(std::optional<std::string>)>;

// Tries one TCP connection to address:port, closing it at once without a byte
// sent or read. `done` gets the address back when the connection was accepted
// within `limit`, or none (refused, unreachable, too late, unparsable target).
// Returns at once; `done` runs later on a worker thread.
void probe_host(ScanRuntime& runtime, std::string address, std::uint16_t port,
                std::chrono::milliseconds limit, ProbeDone done);

struct ScanTarget {
  std::string subnet;
  std::uint16_t port = default_scan_port;
  std::chrono::milliseconds limit = probe_limit;
};

// The addresses found, or why the scan could not look at every host.
using ScanDone = std::function<void(Result<std::vector<std::string>>)>;

// Probes hosts 1 to 254 of `target.subnet` on `target.port`, each with its own
// `target.limit`, as many at once as the runtime's sockets allow (concurrent
// scans share them and wait their turn). After the last probe has ended,
// `done` gets the addresses that accepted, in ascending host order, or, when
// a probe could not get a socket from the system, an error naming it: a host
// that was never tried is not reported absent. Returns at once.
void scan_hosts(ScanRuntime& runtime, const ScanTarget& target, ScanDone done);

// The /24 that scans of `runtime` probe: its own subnet if it has one, else
// current_scan_subnet(), which may block while detection runs.
std::string scan_subnet_of(const ScanRuntime& runtime);

// The page's scan: port 9100 unless given, on the runtime's subnet if it has
// one, else on current_scan_subnet() (scan_subnet_of). May block while detection runs, so call
// it from a task of `runtime`.
void scan_printers(ScanRuntime& runtime, std::optional<std::uint16_t> port, ScanDone done);

}  // namespace kestro
