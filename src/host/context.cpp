#include "host/context.hpp"

#include "host/origin.hpp"
#include "host/policy.hpp"
#include "kestro/build_config.hpp"
#include "platform/paths.hpp"

#if defined(KESTRO_HAVE_ICON)
#include "kestro/icon_rgba.hpp"
#endif

namespace kestro::host {

#if defined(NDEBUG)
static_assert(!build::dev_build,
              "a development build, which may show a plain-HTTP page, is never a release build");
#endif

Result<Context> build_context_for(std::string_view pos_origin) {
  const auto origin = parse_origin(pos_origin);
  // Plain HTTP only for a web developer's own server on this machine, in a development build.
  const bool dev_origin = build::dev_build && origin && origin->scheme == "http" &&
                          (origin->host == "localhost" || origin->host == "127.0.0.1");
  if (!origin || (origin->scheme != "https" && !dev_origin))
    return make_error("the front-end location is not an absolute https URL: " + std::string(pos_origin));
  // An https origin on 443 or an http origin on 80 is written without a port; http on 8080 keeps
  // ":8080".
  const bool default_port = origin->port == (origin->scheme == "https" ? 443 : 80);
  Context c;
  c.identity = config::identity;
  for (const auto& w : config::windows)
    c.windows.push_back({std::string(w.label),
                         std::string(w.title),
                         {w.width, w.height},
                         w.centred,
                         w.resizable,
                         w.decorated,
                         w.zoom_keys,
                         build::fullscreen});
  c.frontend_origin = origin->scheme;
  c.frontend_origin += "://";
  c.frontend_origin += origin->host;
  if (!default_port) c.frontend_origin += ":" + std::to_string(origin->port);
  c.frontend_url = c.frontend_origin + std::string(config::frontend_path);
  c.frontend_host = origin->host;
  // A bracketed IPv6 host such as "[::1]" loses its first and last characters, giving "::1" for
  // the certificate pin.
  if (c.frontend_host.size() > 2 && c.frontend_host.front() == '[')
    c.frontend_host = c.frontend_host.substr(1, c.frontend_host.size() - 2);
  c.policy = policy_text(pos_origin, build::cdn_origin);
  c.trusted_cert_pem = std::string(build::trusted_cert_pem);
#if defined(KESTRO_HAVE_ICON)
  c.icon = Icon{build::icon_width, build::icon_height, build::icon_rgba};
#endif
  // Beside printers.json; WebKit wants an absolute folder.
  if (const auto dir = platform::app_data_dir()) {
    std::error_code ec;
    // The error_code overload does not throw; on failure profile_dir stays empty.
    const auto base = std::filesystem::absolute(*dir, ec);
    if (!ec) c.profile_dir = base / "KestroPOS" / "webview";
  }
  return c;
}

Result<Context> build_context() { return build_context_for(build::pos_origin); }

}  // namespace kestro::host
