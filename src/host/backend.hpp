// The seam between the host and a window backend (gtk/, and one folder per
// further toolkit). A backend moves strings between the page and the host,
// vouches for the origin of the frame that sent each message, posts replies
// back to that exact frame and runs functions on its UI thread. Everything
// else (the envelope, the check, dispatch, one reply per call) is the host's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "host/context.hpp"
#include "host/host.hpp"

namespace kestro::host {

// The way back to the frame that sent one page message.
class ReplyTarget {
 public:
  virtual ~ReplyTarget() = default;
  // Hands the reply envelope (JSON text that says resolve or reject) to the
  // sender's bridge. Called at most once, on the UI thread; if the sender has
  // gone meanwhile the envelope is dropped.
  virtual void post(const std::string& envelope) = 0;
};

// One message from a page, as the backend received it.
struct PageMessage {
  std::string text;    // the page world's request, unread (see bridge.hpp)
  std::string origin;  // of the frame that sent it, as the backend vouches for it
  std::string window;  // label of the window it came from
  std::unique_ptr<ReplyTarget> sender;
};

// Where the backend delivers page messages: the host.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Called on the UI thread, once per message.
  virtual void receive(PageMessage message) = 0;
  // Called on the UI thread when the backend has replaced a window's dead or
  // hung page: replies still owed to the old page are dropped from here on.
  virtual void page_lost(const PageLoss& loss) = 0;
};

// The scripts the host gives every backend to put into every frame at document start.
struct BridgeScripts {
  // The page world's invocation function; the same on every backend. It fires
  // `kestro:request` events on `document` with the request text and listens for
  // `kestro:response` events carrying the reply envelope; the backend's own
  // transport script carries both between the page and the host.
  std::string page_world;
  // The plugins' scripts, to run inside the transport's script, where
  // `send(name, args_text, raw_base64)` posts a call and gives a promise of the
  // parsed reply envelope.
  std::string plugins;
};

class Backend : public Environment {
 public:
  // Creates the windows of `context`, injects the scripts, loads the front end
  // and runs the event loop on this thread until the last window is closed.
  // The error is the backend's description of why it could not start.
  virtual Status run(const Context& context, const BridgeScripts& scripts, MessageSink& sink) = 0;

  // Queues `fn` to run on the UI thread (at once when called there). Safe from
  // any thread while run() runs.
  virtual void run_on_ui_thread(std::function<void()> fn) = 0;
};

// The backend this build was configured with (KESTRO_WINDOW_BACKEND); defined in its folder.
std::unique_ptr<Backend> make_backend();

}  // namespace kestro::host
