// The command router: the first line is the command name, the rest the
// arguments as the window reads them. Every handled call gets exactly one
// reply, whose text is JSON, and an unhandled one none.
//
// Printing commands connect to the address they are given, so this target
// runs in a network namespace of its own (unshare -rn: only a loopback that is
// down); where the machine has any other interface it leaves them out.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/app_state.hpp"
#include "commands/router.hpp"
#include "fuzz_check.hpp"
#include "host/call_args.hpp"
#include "platform/system.hpp"

namespace {

char scratch[] = "/tmp/kestro-fuzz-router-XXXXXX";

bool isolated() {
  static const bool alone = [] {
    // set_printers and the job log write below APPDATA: a scratch folder of
    // this run's own, never the user's (without APPDATA Linux falls back to ~/.config).
    if (::mkdtemp(scratch) == nullptr) std::abort();
    ::setenv("APPDATA", scratch, 1);
    // The queue commands reach no print scheduler: none of the machine's printers prints.
    ::setenv("CUPS_SERVER", (std::string(scratch) + "/no-print-scheduler.sock").c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(scratch); });
    return kestro::platform::ipv4_interface_addresses().empty();
  }();
  return alone;
}

bool touches_network(std::string_view name) {
  return name == "print_ticket" || name == "print_to_ip" || name == "print_test" || name == "open_drawer" ||
         name == "printer_status" || name == "identify_printers" || name == "scan_printers";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view name = input.substr(0, nl);
  const bool alone = isolated();
  if (touches_network(name) && !alone) return 0;
  const std::string_view text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto args = text.substr(0, 4) == "raw:" ? kestro::host::decode_raw_args(text.substr(4))
                                          : kestro::host::parse_call_args(text);
  if (!args) return 0;

  kestro::AppState state({{"127.0.0.1", 9, "Caja", "caja"}});
  const kestro::Router router(state, nullptr);  // no scan runtime: scan_printers answers an error
  int replies = 0;
  const bool handled = router.handle(name, args.value(), [&replies](bool, std::string json) {
    ++replies;
    FUZZ_CHECK(!nlohmann::json::parse(json, nullptr, false).is_discarded());
  });
  FUZZ_CHECK(replies == (handled ? 1 : 0));
  return 0;
}
