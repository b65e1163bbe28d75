// The two roads of a printer list: the file's text through the file reader,
// and the same text as the `printers` argument of set_printers, read as the
// window and the CLI read arguments. They must accept the same lists, and a
// list refused by one is refused by the other, except where the argument is
// already a JSON value that cannot show what the file reader refuses: a
// duplicate member (the value keeps the last) and a byte-order mark.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_check.hpp"
#include "host/call_args.hpp"
#include "printers/printer_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto from_file = kestro::parse_printer_list(text);
  auto args = kestro::host::parse_call_args(text);
  if (!args) {
    // Not JSON, or deeper than the limit: the file reader refuses it too.
    FUZZ_CHECK(!from_file.ok());
    return 0;
  }
  const auto from_args = kestro::read_printer_list(std::get<nlohmann::json>(args.value()));
  if (!from_file &&
      (from_file.error().rfind("duplicate field", 0) == 0 || text.substr(0, 3) == "\xEF\xBB\xBF"))
    return 0;
  FUZZ_CHECK(from_file.ok() == from_args.ok());
  if (from_file) FUZZ_CHECK(from_file.value() == from_args.value());
  return 0;
}
