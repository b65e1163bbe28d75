/*
 * Checks and routes calls made by pages, and assembles and starts the host. The Dispatcher fills
 * one name-keyed table with the built-in host functions and then each plugin's functions. dispatch
 * then tests a call against the frontend origin and the grant before it runs a host function or
 * passes the call to the program's handler. Builder collects plugins and handlers through chained
 * calls, and run hands them to a page bridge and the backend's event loop.
 */
#include "host/host.hpp"

#include <exception>

#include "host/bridge.hpp"
#include "host/command_thread.hpp"
#include "host/grant.hpp"
#include "host/origin.hpp"

namespace kestro::host {

using nlohmann::json;

std::string acl_refusal_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

namespace {

// The few host functions provided; the grant allows more than these.
std::vector<std::pair<std::string, HostFunction>> builtin_functions(const Context& c) {
  // The lambdas keep a reference to the context, so that context must outlive the dispatcher that
  // holds them.
  return {
      {"app.name", [&c](const Call&, Environment&) -> Result<json> { return json(c.identity.product_name); }},
      {"app.version", [&c](const Call&, Environment&) -> Result<json> { return json(c.identity.version); }},
      {"app.identifier",
       [&c](const Call&, Environment&) -> Result<json> { return json(c.identity.identifier); }},
      {"window.title",
       [](const Call& call, Environment& env) -> Result<json> {
         return json(env.window_title(call.window));
       }},
      {"window.inner_size",
       [](const Call& call, Environment& env) -> Result<json> {
         const Size s = env.window_inner_size(call.window);
         return json{{"width", s.width}, {"height", s.height}};
       }},
      {"window.scale_factor",
       [](const Call& call, Environment& env) -> Result<json> {
         return json(env.window_scale_factor(call.window));
       }},
  };
}

}  // namespace

Dispatcher::Dispatcher(const Context& context, const std::vector<Plugin>& plugins, CommandHandler handler,
                       Environment& env)
    : context_(context), handler_(std::move(handler)), env_(env) {
  // emplace leaves an existing entry in place, so a built-in keeps its name over a plugin function
  // of the same full name, and the first plugin to claim a name keeps it.
  for (auto& [name, fn] : builtin_functions(context_)) functions_.emplace(name, std::move(fn));
  for (const auto& p : plugins)
    for (const auto& [name, fn] : p.functions) functions_.emplace(p.area + "." + name, fn);
}

void Dispatcher::dispatch(const Call& call, const Reply& reply) const {
  const auto reject = [&](const std::string& text) { reply(false, json_string(text)); };
  const bool own_content = same_origin(call.origin, context_.frontend_origin);
  // The origin and grant checks come before the lookup, so a name outside the grant gets the ACL
  // refusal even when no function has that name.
  if (is_host_function_name(call.name)) {
    if (!own_content || !grant_covers_window(call.window) || !is_granted(call.name))
      return reject(acl_refusal_text(call.name));
    const auto it = functions_.find(call.name);
    if (it == functions_.end()) return reject(command_not_found_text(call.name));
    // An argument decoding error is reported only after the call has passed the checks.
    if (!call.args_error.empty()) return reject(call.args_error);
    // The placeholder is overwritten by the function's result, or by the error from the catch
    // below.
    Result<json> result = make_error("");
    // An exception from a host function becomes an error reply, so the call still gets exactly one
    // answer.
    try {
      result = it->second(call, env_);
    } catch (const std::exception& e) {
      result = make_error(std::string("internal error: ") + e.what());
    }
    if (result)
      reply(true, compact_json(result.value()));
    else
      reject(result.error());
    return;
  }
  // Program commands need only a same-origin caller; no window or name grant is checked for them.
  if (!own_content) return reject(acl_refusal_text(call.name));
  if (!call.args_error.empty()) return reject(call.args_error);
  // A handler that returns true takes over the reply; an empty handler or a false return gets the
  // not-found reply.
  if (!handler_ || !handler_(call.name, call.args, reply)) reject(command_not_found_text(call.name));
}

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::on_page_lost(PageLossHandler handler) {
  page_lost_ = std::move(handler);
  return *this;
}

Status Builder::run(const Context& context, Backend& backend) {
  // Declared first, so it outlives the bridge and finishes the command it is
  // running; a reply given after the bridge has gone is dropped.
  CommandThread commands;
  // The bridge gets the program's handler through on_command_thread, bound to the command thread
  // declared above.
  PageBridge bridge(context, plugins_, on_command_thread(commands, handler_), backend, page_lost_);
  return backend.run(context, bridge_scripts(plugins_), bridge);
}

}  // namespace kestro::host
