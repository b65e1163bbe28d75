#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

// The addresses in the captured standard output of ipconfig (raw bytes in the
// console's code page), in report order: from each line marked "IPv4" or
// "Direcci", the text between its first and second colon, trimmed. Lines of
// other address kinds give texts that are no IPv4 address; the caller's rule
// passes them over.
std::vector<std::string> ipconfig_report_addresses(std::string_view output);

}  // namespace kestro::platform
