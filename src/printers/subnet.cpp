/*
 * Reduces IPv4 address texts to the three-part prefix a scan probes. subnet_of_address applies the
 * private-prefix rule to one text, and subnet_of_addresses returns the first text that passes it,
 * fed either with addresses parsed from captured ipconfig output or with the system's own
 * interface addresses.
 */
#include "printers/subnet.hpp"

#include "platform/ipconfig_report.hpp"
#include "platform/system.hpp"

namespace kestro {

std::optional<std::string> subnet_of_address(std::string_view address) {
  if (!address.starts_with("192.168.") && !address.starts_with("10.") && !address.starts_with("172."))
    return std::nullopt;
  const std::size_t first = address.find('.');
  const std::size_t second = address.find('.', first + 1);
  // With no second dot there is no third piece, so none. For "10.0.5" the third find gives npos
  // and the whole text is kept.
  if (second == std::string_view::npos) return std::nullopt;
  // The third piece runs to the next dot or to the end.
  return std::string(address.substr(0, address.find('.', second + 1)));
}

std::optional<std::string> subnet_of_addresses(const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    if (auto s = subnet_of_address(a)) return s;
  }
  return std::nullopt;
}

std::optional<std::string> parse_ipconfig_report(std::string_view output) {
  return subnet_of_addresses(platform::ipconfig_report_addresses(output));
}

std::optional<std::string> get_local_subnet() {
  return subnet_of_addresses(platform::ipv4_interface_addresses());
}

}  // namespace kestro
