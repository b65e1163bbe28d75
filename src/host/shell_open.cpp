#include <nlohmann/json.hpp>

#include "host/bridge_scripts.hpp"
#include "host/host.hpp"
#include "host/open_rule.hpp"

namespace kestro::host {
namespace {

Result<std::string> url_argument(const Call& call) {
  const auto fail = [&](const std::string& reason) {
    return make_error("invalid args `url` for command `" + call.name + "`: " + reason);
  };
  if (std::holds_alternative<RawPayload>(call.args))
    return fail("command " + call.name +
                " expected a value for key url but the IPC call used a bytes payload");
  const auto& args = std::get<nlohmann::json>(call.args);
  const auto it = args.is_object() ? args.find("url") : args.end();
  if (!args.is_object() || it == args.end())
    return fail("command " + call.name + " missing required key url");
  if (!it->is_string()) return fail("invalid type: expected a string");
  return it->get<std::string>();
}

}  // namespace

Plugin shell_open_plugin() {
  Plugin p;
  p.area = "shell";
  p.functions.emplace_back("open", [](const Call& call, Environment& env) -> Result<nlohmann::json> {
    auto url = url_argument(call);
    if (!url) return make_error(url.error());
    if (!open_rule_accepts(url.value())) return make_error(open_rule_error(url.value()));
    if (auto opened = env.open_with_default_handler(url.value()); !opened) return make_error(opened.error());
    return nlohmann::json(nullptr);
  });
  p.private_world_script = std::string(bridge::link_routing_js);
  return p;
}

}  // namespace kestro::host
