#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// The first three dotted parts of the machine's private IPv4 address, such as
// "192.168.1", or none. Asks the system afresh at every call; never fails.
std::optional<std::string> get_local_subnet();

// The prefix rule: an address text beginning with "192.168.", "10." or "172."
// (any second octet) gives its first three dot-separated pieces, copied as they
// stand; anything else, or fewer than three pieces, gives none.
std::optional<std::string> subnet_of_address(std::string_view address);

// The first address in `addresses` that the prefix rule accepts.
std::optional<std::string> subnet_of_addresses(const std::vector<std::string>& addresses);

// Finds the subnet in the captured standard output of ipconfig (raw bytes in the
// console's code page): the first line marked "IPv4" or "Direcci" whose value,
// the text between its first and second colon, passes the prefix rule.
std::optional<std::string> parse_ipconfig_report(std::string_view output);

}  // namespace kestro
