#include "printing/lanes.hpp"

#include <system_error>
#include <utility>

namespace kestro {

Lanes::Lanes() : Lanes(Options{}) {}

Lanes::Lanes(Options options) : options_(options) {
  if (options_.workers == 0) options_.workers = 1;
}

Lanes::~Lanes() {
  close();
  for (auto& worker : workers_) worker.join();
}

void Lanes::close() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ready_.clear();
    for (auto& [key, lane] : lanes_) {
      for (auto& job : lane.jobs) dropped.push_back(std::move(job));
      pending_ -= lane.jobs.size();
      lane.jobs.clear();
    }
  }
  ready_changed_.notify_all();
  // Released here, outside the lock: a dropped job's reply may call back.
}

void Lanes::post(const std::string& key, std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;  // `job` is released on return
  Lane& lane = lanes_[key];
  lane.jobs.push_back(std::move(job));
  ++pending_;
  if (lane.scheduled) return;
  lane.scheduled = true;
  ready_.push_back(key);
  if (idle_ > 0) {
    lock.unlock();
    ready_changed_.notify_one();
    return;
  }
  if (workers_.size() < options_.workers) {
    try {
      workers_.emplace_back([this] { work(); });
      return;
    } catch (const std::system_error&) {
      if (!workers_.empty()) return;  // the others will get to it
    }
    // No thread at all to be had: the job runs here, as it would without lanes.
    ready_.pop_back();
    auto only = std::move(lane.jobs.back());
    lane.jobs.pop_back();
    lane.scheduled = !lane.jobs.empty();
    if (lane.scheduled) ready_.push_back(key);
    --pending_;
    lock.unlock();
    only();
  }
}

std::size_t Lanes::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void Lanes::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_changed_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (stopping_) return;
    const std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto it = lanes_.find(key);
    std::function<void()> job = std::move(it->second.jobs.front());
    it->second.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job answers its own faults; this only keeps the worker.
    }
    job = nullptr;
    lock.lock();
    --pending_;
    it = lanes_.find(key);
    if (it->second.jobs.empty()) {
      lanes_.erase(it);  // an idle lane costs nothing
    } else if (!stopping_) {
      // Behind the lanes that waited meanwhile: one busy printer does not starve the rest.
      ready_.push_back(key);
    } else {
      it->second.scheduled = false;
    }
  }
}

}  // namespace kestro
