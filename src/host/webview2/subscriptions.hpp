// Event handlers added to the runtime's objects, each kept with the token that
// removes it: one way to subscribe instead of an add_X and a remove_X written
// out for every event.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "host/webview2/com.hpp"

namespace kestro::host::webview2 {

// The handlers one owner (a window's web view, a frame, an environment) added.
// Each is removed when the owner drops them, by clear() or by its destructor,
// so an object of the runtime that outlives its owner calls nothing of it.
class Subscriptions {
 public:
  Subscriptions() = default;
  Subscriptions(Subscriptions&& o) noexcept : removers_(std::move(o.removers_)) {}
  Subscriptions& operator=(Subscriptions&& o) noexcept {
    if (this != &o) {
      clear();
      removers_ = std::move(o.removers_);
    }
    return *this;
  }
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;
  ~Subscriptions() { clear(); }

  // Adds a handler that calls `fn` to an event of `source`, given by the
  // interface's add_ and remove_ methods and the handler's IID. False when the
  // source has no such object or refused the handler.
  template <class S, class T, class H>
  bool add(const Com<T>& source, HRESULT (STDMETHODCALLTYPE S::*add_fn)(H*, EventRegistrationToken*),
           HRESULT (STDMETHODCALLTYPE S::*remove_fn)(EventRegistrationToken), REFIID iid, HandlerFn<H> fn) {
    S* target = source.get();
    if (!target) return false;
    EventRegistrationToken token{};
    if (FAILED((target->*add_fn)(handler<H>(iid, std::move(fn)).get(), &token))) return false;
    removers_.push_back([kept = retain(target), remove_fn, token] { (kept.get()->*remove_fn)(token); });
    return true;
  }

  // Removes every handler added so far, the newest first.
  void clear() {
    while (!removers_.empty()) {
      const auto remove = std::move(removers_.back());
      removers_.pop_back();
      remove();
    }
  }

 private:
  std::vector<std::function<void()>> removers_;
};

}  // namespace kestro::host::webview2
