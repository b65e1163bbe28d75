// The ipconfig report parser and the prefix rule: any bytes, never a crash;
// a subnet found is three pieces that the prefix rule gives back unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "printers/subnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view report(reinterpret_cast<const char*>(data), size);
  if (const auto subnet = kestro::parse_ipconfig_report(report)) {
    FUZZ_CHECK(kestro::subnet_of_address(*subnet + ".1") == subnet);
  }
  (void)kestro::subnet_of_address(report);
  (void)kestro::trim_unicode_space(report);
  return 0;
}
