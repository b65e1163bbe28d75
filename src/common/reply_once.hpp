// One call's reply, given exactly once wherever the call ends: on the command
// thread, on a printer's lane or on a scan worker.
#pragma once

#include <memory>
#include <string>

#include "common/call.hpp"

namespace kestro {

// The text a call gets when it ends without an answer (a lane dropped at exit,
// or a fault): the page's promise is settled all the same.
inline constexpr std::string_view unanswered_text = "Error interno: la orden termino sin respuesta";

// Copies share one reply. The first answer goes out and later ones are
// dropped; when the last copy goes without an answer, the call is rejected
// with unanswered_text. Any thread.
class ReplyOnce {
 public:
  explicit ReplyOnce(Reply reply);

  void operator()(bool ok, std::string json) const;
  // A status or error text as a JSON string.
  void text(bool ok, std::string_view text) const;
  bool answered() const;

  // A plain Reply that answers through this one.
  Reply as_reply() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestro
