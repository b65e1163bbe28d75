#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace kestro {

inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

// A mutex around a value that is poisoned for good when a holder leaves its
// guard by an exception: later lockers still get in, but are told.
template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& m)
        : m_(&m), lock_(m.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) m_->poisoned_ = true;
    }

    bool poisoned() const { return m_->poisoned_; }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }

   private:
    PoisonableMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  // Blocks until the lock is free; check poisoned() on the guard.
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_;
  bool poisoned_ = false;
};

}  // namespace kestro
