// What the shell tells the POS page without being asked: an outbox job that
// changed state, a printer found at a new address. Pages wait for events with
// `next_events` (a command, so only pages of the POS origin get them, on every
// backend) and ask again from the number the answer gives, so an event raised
// between two waits is not lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/reply_once.hpp"

namespace kestro {

struct OutboxJob;
struct PrinterMove;

// An event for the page: `type` and its member, e.g. "job" with the job.
std::string job_event(const OutboxJob& job);
std::string printer_moved_event(const PrinterMove& move);

class PageEvents;

// What a printer search (PrinterSearch::moved) calls so that the page hears of
// each move it finds; nothing when there are no events to tell.
std::function<void(const PrinterMove&)> moves_told_to(PageEvents* events);

class PageEvents {
 public:
  // A wait is answered, empty, after `wait_limit`, so a page that went away
  // leaves nothing behind for long; `kept` events stay for pages that ask late.
  explicit PageEvents(std::chrono::milliseconds wait_limit = std::chrono::seconds(25),
                      std::size_t kept = 256);
  ~PageEvents();
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  // Numbers `event` (compact JSON of an object) and wakes every wait. Any thread.
  void publish(const std::string& event);

  // Answers {"next": N, "events": [...], "missed": M}: the events numbered
  // after `after` (none yet: the answer waits for one, or for the limit), or,
  // without `after`, those from now on. `missed` counts events no longer kept.
  void wait(std::optional<std::uint64_t> after, ReplyOnce reply);

  // Waits not answered yet.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t after;
    std::chrono::steady_clock::time_point until;
    ReplyOnce reply;
  };
  std::string answer(std::uint64_t after) const;  // under the lock
  void expire();

  const std::chrono::milliseconds wait_limit_;
  const std::size_t kept_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> events_;  // the last `kept_`, numbered up to `last_`
  std::uint64_t last_ = 0;
  std::vector<Waiter> waiters_;
  bool stop_ = false;
  std::thread timer_;  // started by the first wait
};

}  // namespace kestro
