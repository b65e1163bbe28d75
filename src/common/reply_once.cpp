/*
 * Keeps the reply and an answered flag in one shared State that every copy points at. The atomic
 * exchange lets only the first answer through, and the State's destructor rejects the call when no
 * answer came.
 */
#include "common/reply_once.hpp"

#include <atomic>
#include <utility>

namespace kestro {

struct ReplyOnce::State {
  explicit State(Reply r) : reply(std::move(r)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!answered.exchange(true) && reply) {
      try {
        reply(false, json_string(unanswered_text));
      } catch (...) {
        // A destructor says nothing more; the call is over either way.
      }
    }
  }

  Reply reply;
  std::atomic<bool> answered{false};
};

ReplyOnce::ReplyOnce(Reply reply) : state_(std::make_shared<State>(std::move(reply))) {}

void ReplyOnce::operator()(bool ok, std::string json) const {
  // The flag is set before the reply runs, so a racing second answer returns even while the first
  // is still replying.
  if (state_->answered.exchange(true)) return;
  if (state_->reply) state_->reply(ok, std::move(json));
}

void ReplyOnce::text(bool ok, std::string_view text) const { (*this)(ok, json_string(text)); }

bool ReplyOnce::answered() const { return state_->answered.load(); }

Reply ReplyOnce::as_reply() const {
  // The lambda holds a copy, so the State lives as long as the Reply does.
  return [once = *this](bool ok, std::string json) { once(ok, std::move(json)); };
}

}  // namespace kestro
