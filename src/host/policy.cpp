#include "host/policy.hpp"

#include "config/app_config.hpp"
#include "host/origin.hpp"

namespace kestro::host {

std::string policy_text(std::string_view pos_origin, std::string_view cdn_origin) {
  const std::string pos = scheme_and_host(pos_origin);
  const std::string cdn = scheme_and_host(cdn_origin);
  std::string out;
  for (const auto& directive : config::content_policy) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    std::string_view sources = directive.sources;
    while (!sources.empty()) {
      const auto blank = sources.find(' ');
      const auto source = sources.substr(0, blank);
      out += ' ';
      if (source == config::pos_origin_token)
        out += pos;
      else if (source == config::cdn_origin_token)
        out += cdn;
      else
        out += source;
      // After the last source, find gives npos, so the rest is emptied and the loop ends.
      sources = blank == std::string_view::npos ? std::string_view{} : sources.substr(blank + 1);
    }
  }
  return out;
}

}  // namespace kestro::host
