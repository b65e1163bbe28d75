// The program's command thread: page commands are decoded there one at a time,
// in the order they were called, and the printer list is read and chosen from
// in that order; printer exchanges go on to their printers' lanes. The event
// loop keeps painting and taking input meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "host/host.hpp"

namespace kestro::host {

class CommandThread {
 public:
  CommandThread() = default;
  // Finishes the command that is running; those still waiting are dropped,
  // their window being gone.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `job` behind every job posted before it. Any thread.
  void post(std::function<void()> job);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// `handler` as run on `thread`: the returned handler queues the call and
// answers handled; a name that `handler` does not know is then rejected with
// "Command {} not found" from the command thread, so each call still gets
// exactly one reply, in call order.
CommandHandler on_command_thread(CommandThread& thread, CommandHandler handler);

}  // namespace kestro::host
