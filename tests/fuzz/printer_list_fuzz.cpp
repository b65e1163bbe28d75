// The printer-list reader: never crashes, and what it accepts writes back in
// the file layout and reads again as the same list.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "printers/printer_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto list = kestro::parse_printer_list(text);
  if (!list) return 0;
  for (const std::string& written :
       {kestro::render_printer_list(list.value()), kestro::render_printer_list_compact(list.value())}) {
    const auto again = kestro::parse_printer_list(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == list.value());
  }
  return 0;
}
