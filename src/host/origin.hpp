#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::host {

// A tuple origin: scheme and host in lower case, port always explicit.
struct Origin {
  std::string scheme;
  std::string host;
  unsigned port = 0;

  bool operator==(const Origin&) const = default;
};

// Parses an origin or the origin part of an absolute http(s) URL
// ("https://Host:443/path" gives https, host, 443). None for opaque origins
// ("null", data:, about:, file:), for other schemes and for malformed text.
std::optional<Origin> parse_origin(std::string_view text);

// True only when both parse and name the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// "scheme://host", without port or path: how the policy writes an origin.
std::string scheme_and_host(std::string_view origin);

// The origin of a message's sender from the browser's record of the sending
// document (WebView2's `Source`), as "scheme://host:port". A blob: document has
// the origin of the URL inside it; data:, about: and every other address have
// none: "null", which matches nothing.
std::string origin_of_source(std::string_view source);

// Whether a server certificate error at `request_uri`, presenting the PEM text
// `presented`, is to be overridden: only for the POS origin's host, and only when
// the certificate is the one pinned in a test build (line breaks aside).
bool pinned_certificate_allows(std::string_view request_uri, std::string_view presented,
                               std::string_view pos_host, std::string_view pinned);

}  // namespace kestro::host
