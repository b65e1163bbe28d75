/*
 * Builds the shell plugin, whose one function, open, takes a url argument, checks it against the
 * open rule and hands it to the system's default handler.
 */
#include <nlohmann/json.hpp>

#include "common/args.hpp"
#include "host/bridge_scripts.hpp"
#include "host/host.hpp"
#include "host/open_rule.hpp"

namespace kestro::host {
Plugin shell_open_plugin() {
  Plugin p;
  p.area = "shell";
  p.functions.emplace_back("open", [](const Call& call, Environment& env) -> Result<nlohmann::json> {
    auto url = Args(call.name, call.args).string("url");
    if (!url) return make_error(url.error());
    // Each failure returns early as an error, so the default handler only sees urls the rule
    // accepted; success returns JSON null.
    if (!open_rule_accepts(url.value())) return make_error(open_rule_error(url.value()));
    if (auto opened = env.open_with_default_handler(url.value()); !opened) return make_error(opened.error());
    return nlohmann::json(nullptr);
  });
  p.bridge_script = std::string(bridge::link_routing_js);
  return p;
}

}  // namespace kestro::host
