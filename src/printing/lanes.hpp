// A lane per printer: jobs for one printer run in the order they were posted and
// never two at once (a network printer serves one session at a time), while jobs
// for different printers run side by side, so a stalled printer holds up only
// its own lane.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro {

class Lanes {
 public:
  struct Options {
    // Lanes served at once; a further lane with work waits for a free worker.
    std::size_t workers = 32;
  };

  Lanes();
  explicit Lanes(Options options);
  // close(), then waits for the running jobs to end.
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Runs `job` on the lane named `key`, after every job posted to that lane
  // before it. Any thread; returns at once.
  void post(const std::string& key, std::function<void()> job);

  // Refuses further jobs and drops those still waiting (what they hold is
  // released, so a ReplyOnce among it still answers); running jobs go on.
  void close();

  // Jobs posted and not yet ended, across all lanes (for tests and the outbox).
  std::size_t pending() const;

 private:
  struct Lane {
    std::deque<std::function<void()>> jobs;
    bool scheduled = false;  // waiting in ready_ or running on a worker
  };

  void work();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable ready_changed_;
  std::map<std::string, Lane> lanes_;
  std::deque<std::string> ready_;  // lanes with work and no worker, oldest first
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;
};

}  // namespace kestro
