// kestro-virtual-printer: stands in for ESC/POS receipt printers on raw TCP
// and draws what each job would have printed.
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"
#include "printer_server.hpp"
#include "receipt_render.hpp"

namespace {

constexpr std::string_view usage_text =
    "usage: kestro-virtual-printer [--listen ADDR:PORT]... [--paper 80|58] [--out DIR] [--idle SECONDS]\n"
    "Listens on raw TCP as a receipt printer (default 127.0.0.1:9100); --listen may be\n"
    "given several times, one station each (e.g. 127.0.0.10:9100 and 127.0.0.11:9100).\n"
    "Each connection is one job; it is written to DIR/<ADDR_PORT>/job-NNNN.bin (the bytes),\n"
    ".txt (a transcript) and .png (the paper, 576 dots wide for 80 mm, 384 for 58 mm),\n"
    "and logged as one line here and in DIR/jobs.log. DIR defaults to virtual-printer-out.\n"
    "A connection that sends nothing for --idle seconds (default 30) is closed and its\n"
    "bytes are its job. Nothing is ever sent back. Stops on Ctrl-C or SIGTERM.\n";

int usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "kestro-virtual-printer: " << problem << "\n";
  std::cerr << usage_text;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kestro::vprinter::ServerOptions options;
  options.out = "virtual-printer-out";
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return usage("");
    if (arg != "--listen" && arg != "--paper" && arg != "--out" && arg != "--idle")
      return usage("unknown option " + std::string(arg));
    if (i + 1 == args.size()) return usage(std::string(arg) + " needs a value");
    const std::string_view value = args[++i];
    if (arg == "--listen") {
      auto address = kestro::platform::parse_socket_address(value);
      if (!address) return usage("--listen wants ADDR:PORT, like 127.0.0.10:9100, not " + std::string(value));
      options.listen.push_back(*address);
    } else if (arg == "--paper") {
      auto paper = kestro::vprinter::parse_paper(value);
      if (!paper) return usage(paper.error());
      options.paper = paper.value();
    } else if (arg == "--idle") {
      const int seconds = value.size() <= 6 && !value.empty() &&
                                  value.find_first_not_of("0123456789") == std::string_view::npos
                              ? std::stoi(std::string(value))
                              : 0;
      if (seconds <= 0) return usage("--idle wants a whole number of seconds, not " + std::string(value));
      options.idle_limit = std::chrono::seconds(seconds);
    } else {
      options.out = std::string(value);
    }
  }
  if (options.listen.empty())
    options.listen.push_back(*kestro::platform::parse_socket_address("127.0.0.1:9100"));

  kestro::vprinter::VirtualPrinter printer(options, std::cout);
  auto bound = printer.open();
  if (!bound) {
    std::cerr << "kestro-virtual-printer: " << bound.error() << "\n";
    return 1;
  }
  const int dots = kestro::vprinter::paper_dots(options.paper);
  for (const std::string& station : bound.value()) {
    std::cout << "listening on " << station << ", paper " << (dots == 576 ? "80" : "58") << " mm (" << dots
              << " dots), jobs in " << (options.out / kestro::vprinter::station_folder(station)).string()
              << std::endl;
  }
  printer.run_until_signal();
  return 0;
}
