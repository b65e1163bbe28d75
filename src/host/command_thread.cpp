#include "host/command_thread.hpp"

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "common/reply_once.hpp"

namespace kestro::host {

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CommandThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      // Started with the first call, so a program that never calls pays nothing.
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
      }
    }
    if (thread_.joinable()) {
      jobs_.push_back(std::move(job));
      job = nullptr;
    }
  }
  changed_.notify_one();
  // No thread to be had: the call runs here, as it did before there was one.
  if (job) job();
}

void CommandThread::serve() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

CommandHandler on_command_thread(CommandThread& thread, CommandHandler handler) {
  auto shared = std::make_shared<CommandHandler>(std::move(handler));
  return [&thread, shared](std::string_view name, const CallArgs& args, Reply reply) {
    thread.post([shared, name = std::string(name), args, reply = ReplyOnce(std::move(reply))] {
      bool handled = false;
      try {
        handled = *shared && (*shared)(name, args, reply.as_reply());
      } catch (const std::exception& e) {
        // The router catches its own; this keeps the thread, and the one reply, should anything slip.
        reply.text(false, std::string("internal error: ") + e.what());
        return;
      }
      if (!handled) reply.text(false, command_not_found_text(name));
    });
    return true;
  };
}

}  // namespace kestro::host
