#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro::test {

// A fake printer: a real TCP listener on a loopback address that records the
// bytes of each connection it accepted.
class FakePrinter {
 public:
  enum class Mode {
    record,         // read until the peer closes
    reset_after,    // read `amount` bytes, then reset the connection
    never_read,     // accept, then never read (the peer's writes fill the buffers)
    close_at_once,  // accept and close without reading
    slow,           // read `amount` bytes a second until the peer closes
  };

  // Binds host:port (port 0 picks a free one). `never_read` and `slow` have a
  // printer's small receive buffer and an Ethernet segment size, so a job cannot
  // vanish into this side's kernel and a slow reader's window reopens as a
  // printer's would; the others keep the system's buffers.
  explicit FakePrinter(std::string host = "127.0.0.1", std::uint16_t port = 0, Mode mode = Mode::record,
                       std::size_t amount = 0);
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  // Waits until `count` connections have been closed by the peer; false on time-out.
  bool wait_for_jobs(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<std::string> jobs();  // bytes of each finished connection, in order
  std::size_t accepted() const { return accepted_; }
  // Waits until `count` never_read connections are being held.
  bool wait_for_held(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void serve();

  std::string host_;
  std::uint16_t port_ = 0;
  Mode mode_;
  std::size_t amount_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> jobs_;
  std::vector<int> held_;  // never_read connections, closed at destruction
  std::thread thread_;
};

// A loopback address and port where nothing listens: connects are refused at once.
std::uint16_t unused_port(const std::string& host = "127.0.0.1");

// A host:port whose SYNs are never answered: a listener with a full accept
// queue that never accepts. Connects to it wait until their time limit.
class SilentHost {
 public:
  explicit SilentHost(std::string host = "127.0.0.1", std::uint16_t port = 0);
  ~SilentHost();
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string host_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::vector<int> fillers_;
};

}  // namespace kestro::test
