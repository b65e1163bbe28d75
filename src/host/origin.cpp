/*
 * Reduces http and https addresses to origins made of a lowercased scheme, a lowercased host and a
 * port, filling in the port as 443 or 80 when it is missing. Same-origin checks, display forms and
 * source-origin text are all built on parse_origin. pinned_certificate_allows additionally
 * requires a matching host and identical base64 bodies in the first PEM certificate of each text.
 */
#include "host/origin.hpp"

#include <cctype>

namespace kestro::host {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes at or above 0x80 are let through, so non-ASCII host names parse; spaces, percent signs and
// other punctuation do not.
bool host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_' || u >= 0x80;
}

// The base64 body of the first certificate of a PEM text, without line breaks.
std::string pem_body(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  const auto b = pem.find(begin);
  if (b == std::string_view::npos) return {};
  // The end marker is searched for only after the begin marker, so only the first certificate's
  // body is taken.
  const auto e = pem.find(end, b);
  if (e == std::string_view::npos) return {};
  std::string body;
  for (char c : pem.substr(b + begin.size(), e - b - begin.size()))
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body += c;
  return body;
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(text.substr(0, sep));
  if (o.scheme != "https" && o.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials never belong to an origin; refuse rather than guess.
  if (rest.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = rest;
  std::string_view port;
  // A bracketed host keeps its brackets, and the characters inside them are not checked.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    for (char c : host)
      if (!host_char(c)) return std::nullopt;
  } else {
    for (char c : host)
      if (!host_char(c)) return std::nullopt;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  o.host = lower(host);
  if (port.empty()) {
    // This catches a trailing colon: for "h:", rest is longer than the host "h" but the port is
    // empty.
    if (rest.size() > host.size()) return std::nullopt;  // "host:" with nothing after
    o.port = o.scheme == "https" ? 443 : 80;
  } else {
    // Capping at five digits keeps the sum from overflowing; leading zeros pass, so "00080" gives
    // 80.
    if (port.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return std::nullopt;
    o.port = n;
  }
  return o;
}

// An address that fails to parse never matches, not even itself.
bool same_origin(std::string_view a, std::string_view b) {
  const auto x = parse_origin(a);
  const auto y = parse_origin(b);
  return x && y && *x == *y;
}

std::string scheme_and_host(std::string_view origin) {
  const auto o = parse_origin(origin);
  // Unparseable input is returned unchanged.
  if (!o) return std::string(origin);
  return o->scheme + "://" + o->host;
}

std::string origin_of_source(std::string_view source) {
  constexpr std::string_view blob = "blob:";
  // The "blob:" prefix is matched in any case, and a bare "blob:" is left as it is.
  if (source.size() > blob.size() && lower(source.substr(0, blob.size())) == blob)
    source.remove_prefix(blob.size());
  const auto o = parse_origin(source);
  if (!o) return "null";
  return o->scheme + "://" + o->host + ":" + std::to_string(o->port);
}

bool pinned_certificate_allows(std::string_view request_uri, std::string_view presented,
                               std::string_view pos_host, std::string_view pinned) {
  const auto origin = parse_origin(request_uri);
  if (!origin || pos_host.empty()) return false;
  std::string host = origin->host;
  // This strips IPv6 brackets, turning "[::1]" into "::1" before it is compared with pos_host.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host != lower(pos_host)) return false;
  const std::string body = pem_body(presented);
  // When neither text holds a certificate body, the check fails instead of matching two empty
  // bodies.
  return !body.empty() && body == pem_body(pinned);
}

}  // namespace kestro::host
