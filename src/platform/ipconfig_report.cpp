/*
 * Splits ipconfig's output into lines, keeps those naming an IPv4 address and collects the trimmed
 * value after each line's colon.
 */
#include "platform/ipconfig_report.hpp"

#include "common/utf8.hpp"

namespace kestro::platform {

std::vector<std::string> ipconfig_report_addresses(std::string_view output) {
  const std::string text = decode_utf8_lossy(output);
  const std::string_view all(text);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t lf = all.find('\n', pos);
    if (lf == std::string_view::npos) lf = all.size();
    std::string_view line = all.substr(pos, lf - pos);
    pos = lf + 1;
    // Drops the carriage return of a CRLF line ending so it does not stay in the value.
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.find("IPv4") == std::string_view::npos && line.find("Direcci") == std::string_view::npos)
      continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    // Cuts at a second colon when there is one; a line with only one colon keeps the rest of the
    // line.
    value = value.substr(0, value.find(':'));
    out.emplace_back(trim_unicode_space(value));
  }
  return out;
}

}  // namespace kestro::platform
