/*
 * Runs a VirtualPrinter on its own thread for as long as a test holds it, and collects every
 * JobRecord it reports. The constructor opens the listeners before starting the thread, so the
 * bound addresses are ready when it returns, and port and station read them back. Jobs arrive
 * through a callback under a mutex, and wait_for_jobs blocks on the condition variable until
 * enough have come.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"
#include "printer_server.hpp"

namespace kestro::vprinter {

// One VirtualPrinter serving on its own thread for the length of a test.
class RunningPrinter {
 public:
  RunningPrinter(const std::vector<std::string>& listen, Paper paper, const std::filesystem::path& out)
      : RunningPrinter(options_for(listen, paper, out)) {}

  explicit RunningPrinter(const ServerOptions& options) {
    // The callback runs on the printer's thread, so jobs_ is guarded by mutex_, and each push
    // wakes wait_for_jobs.
    printer_ = std::make_unique<VirtualPrinter>(options, log_, [this](const JobRecord& r) {
      const std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(r);
      changed_.notify_all();
    });
    // Opening before the thread starts makes a listen failure throw here, in the test, with the
    // printer's own message.
    auto bound = printer_->open();
    if (!bound) throw std::runtime_error(bound.error());
    bound_ = bound.value();
    thread_ = std::thread([this] { printer_->run(); });
  }
  ~RunningPrinter() {
    printer_->stop();
    thread_.join();
  }

  std::uint16_t port(std::size_t i) const {
    return static_cast<std::uint16_t>(std::stoi(bound_[i].substr(bound_[i].rfind(':') + 1)));
  }
  const std::string& station(std::size_t i) const { return bound_[i]; }

  // The first `count` jobs, or fewer when they do not come within 10 seconds.
  std::vector<JobRecord> wait_for_jobs(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return jobs_.size() >= count; });
    // Gives every job so far, which may be more than count.
    return jobs_;
  }

  static ServerOptions options_for(const std::vector<std::string>& listen, Paper paper,
                                   const std::filesystem::path& out) {
    ServerOptions options;
    for (const std::string& l : listen) options.listen.push_back(*platform::parse_socket_address(l));
    options.paper = paper;
    options.out = out;
    return options;
  }

 private:
  // Declared before printer_, so it is built before the printer that writes to it and outlives it.
  std::ostringstream log_;
  std::unique_ptr<VirtualPrinter> printer_;
  std::vector<std::string> bound_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<JobRecord> jobs_;
};

}  // namespace kestro::vprinter
