/*
 * Hands page events to waiting pages: the newest `kept_` events sit in a deque numbered up to
 * `last_`, `publish` adds one and answers every parked wait, and `wait` answers at once when a
 * newer event exists, otherwise parking a Waiter. The first parked wait starts a timer thread
 * (`expire`) that answers waits reaching their limit with an empty list. Answers are built under
 * the mutex but sent after it is released.
 */
#include "commands/page_events.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "outbox/outbox_store.hpp"
#include "printing/printer_moves.hpp"

namespace kestro {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string job_event(const OutboxJob& job) { return "{\"type\":\"job\",\"job\":" + job_json(job) + "}"; }

std::string printer_moved_event(const PrinterMove& move) {
  return compact_json(json{
      {"type", "printer_moved"},
      {"printer", json{{"name", move.name}, {"from", move.from}, {"to", move.to}, {"port", move.port}}}});
}

std::function<void(const PrinterMove&)> moves_told_to(PageEvents* events) {
  // Without a PageEvents the caller gets an empty function, so moves go untold.
  if (events == nullptr) return {};
  return [events](const PrinterMove& move) { events->publish(printer_moved_event(move)); };
}

namespace {

using Answer = std::pair<ReplyOnce, std::string>;

void send_all(std::vector<Answer>& answers) {
  for (auto& [reply, text] : answers) reply(true, std::move(text));
}

}  // namespace

PageEvents::PageEvents(std::chrono::milliseconds wait_limit, std::size_t kept)
    : wait_limit_(wait_limit), kept_(std::max<std::size_t>(kept, 1)) {}

PageEvents::~PageEvents() {
  std::vector<Answer> answers;
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
    // Pending waits get what is kept now; `stop_` also makes every later wait answer at once.
    for (auto& w : waiters_) answers.emplace_back(std::move(w.reply), answer(w.after));
    waiters_.clear();
  }
  changed_.notify_all();
  if (timer_.joinable()) timer_.join();
  send_all(answers);
}

std::string PageEvents::answer(std::uint64_t after) const {
  // E.g. last_ = 10 with 3 kept gives first = 8, stored at indexes 0..2; with nothing published,
  // first = 1 and the loop runs zero times.
  const std::uint64_t first = last_ - events_.size() + 1;  // the number of the oldest kept
  std::string list;
  for (std::uint64_t n = std::max(after + 1, first); n <= last_; ++n) {
    if (!list.empty()) list += ',';
    list += events_[n - first];
  }
  // E.g. after = 5, first = 8: events 6 and 7 are gone, so missed = 2.
  const std::uint64_t missed = after + 1 < first ? first - (after + 1) : 0;
  return "{\"next\":" + std::to_string(last_) + ",\"events\":[" + list +
         "],\"missed\":" + std::to_string(missed) + "}";
}

void PageEvents::publish(const std::string& event) {
  std::vector<Answer> answers;
  {
    const std::lock_guard lock(mutex_);
    events_.push_back(event);
    ++last_;
    while (events_.size() > kept_) events_.pop_front();
    // Every wait is at or before the previous number, so each has news now.
    for (auto& w : waiters_) answers.emplace_back(std::move(w.reply), answer(w.after));
    waiters_.clear();
  }
  send_all(answers);
}

void PageEvents::wait(std::optional<std::uint64_t> after, ReplyOnce reply) {
  std::string now;
  {
    const std::lock_guard lock(mutex_);
    // A missing or too-large `after` waits from the newest number.
    const std::uint64_t from = std::min(after.value_or(last_), last_);
    if (from < last_ || stop_) {
      now = answer(from);
    } else {
      waiters_.push_back({from, Clock::now() + wait_limit_, reply});
      if (!timer_.joinable()) timer_ = std::thread([this] { expire(); });
    }
  }
  if (!now.empty()) return reply(true, std::move(now));
  // Wakes `expire` so its sleep takes in this waiter's deadline.
  changed_.notify_all();
}

std::size_t PageEvents::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

void PageEvents::expire() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (waiters_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto soonest =
        std::min_element(waiters_.begin(), waiters_.end(), [](const Waiter& a, const Waiter& b) {
          return a.until < b.until;
        })->until;
    // Any early wake (new waiter, stop) recomputes the soonest deadline; only a timeout expires
    // waits.
    if (changed_.wait_until(lock, soonest) != std::cv_status::timeout) continue;
    std::vector<Answer> answers;
    const auto now = Clock::now();
    std::erase_if(waiters_, [&](Waiter& w) {
      if (w.until > now) return false;
      answers.emplace_back(std::move(w.reply), answer(w.after));
      return true;
    });
    // Replies run without the mutex, as in publish and wait.
    lock.unlock();
    send_all(answers);
    lock.lock();
  }
}

}  // namespace kestro
