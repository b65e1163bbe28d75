// The desktop webview host: what start-up and the command router see of it.
// No toolkit type appears here; each window backend has its own folder beside
// this one and meets the host only through backend.hpp.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/call.hpp"
#include "common/result.hpp"
#include "host/context.hpp"

namespace kestro::host {

// One call from a page, decoded from the bridge envelope (bridge.hpp).
struct Call {
  std::string name;
  CallArgs args;
  // The origin of the frame that made the call, as the backend vouches for it,
  // never as the page states it: on WebKitGTK the one its private script world
  // captured when the frame's document was created; on WebView2 the browser's
  // own record of the sending document.
  std::string origin;
  std::string window;      // label of the window it came from
  std::string args_error;  // set when the arguments could not be read; told after the check
};

// The program's command handler: false (no reply) for a name it does not know.
using CommandHandler = std::function<bool(std::string_view name, const CallArgs& args, Reply reply)>;

// A window's page whose web process died or hung, and the address loaded in its place.
struct PageLoss {
  std::string window;
  std::string kind;  // why, in the toolkit's words: "crashed", "hung", "browser_exited"...
  std::string url;
};

// Told once per lost page, on the event-loop thread.
using PageLossHandler = std::function<void(const PageLoss& loss)>;

class Backend;

// What host functions may ask of the backend. Called on the event-loop thread.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::string window_title(std::string_view label) const = 0;
  virtual Size window_inner_size(std::string_view label) const = 0;  // logical pixels
  virtual double window_scale_factor(std::string_view label) const = 0;
  // Hands the address to the system's default handler for its scheme.
  virtual Status open_with_default_handler(const std::string& url) = 0;
};

// A host function: the success value, or the failure text.
using HostFunction = std::function<Result<nlohmann::json>(const Call& call, Environment& env)>;

// A component added to the host: functions named `area.function`, and a script
// that runs inside the backend's transport script of every frame, out of the
// page's reach where the toolkit allows it (see BridgeScripts).
struct Plugin {
  std::string area;
  std::vector<std::pair<std::string, HostFunction>> functions;
  std::string bridge_script;
};

// The shell-open component with its default settings: `shell.open` under the
// default open rule, and routing of `_blank` links to it.
Plugin shell_open_plugin();

// The refusal for a call that the grant or the caller's origin does not allow.
std::string acl_refusal_text(std::string_view name);

// The check of every call and its routing, independent of the backend.
class Dispatcher {
 public:
  Dispatcher(const Context& context, const std::vector<Plugin>& plugins, CommandHandler handler,
             Environment& env);

  // Replies exactly once, possibly later and from another thread (a scan).
  void dispatch(const Call& call, const Reply& reply) const;

 private:
  const Context& context_;
  CommandHandler handler_;
  Environment& env_;
  std::map<std::string, HostFunction, std::less<>> functions_;
};

class Builder {
 public:
  Builder& plugin(Plugin p);

  // Managed state: one value per type, owned by the builder until it is destroyed.
  template <class T, class... A>
  T& manage(A&&... args) {
    auto value = std::make_shared<T>(std::forward<A>(args)...);
    T& ref = *value;
    state_.insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    return ref;
  }

  Builder& invoke_handler(CommandHandler handler);
  Builder& on_page_lost(PageLossHandler handler);

  // Opens the windows and runs the event loop on this thread until the last
  // window is closed. The error is the host's description of why it could not start.
  // The first form uses the backend this build was configured with.
  Status run(const Context& context);
  Status run(const Context& context, Backend& backend);

 private:
  std::vector<Plugin> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  CommandHandler handler_;
  PageLossHandler page_lost_;
};

}  // namespace kestro::host
