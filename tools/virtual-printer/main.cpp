// kestro-virtual-printer: stands in for ESC/POS receipt printers on raw TCP
// and draws what each job would have printed.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "char_table.hpp"
#include "platform/net.hpp"
#include "printer_server.hpp"
#include "receipt_render.hpp"

namespace {

// Printed whole to standard error by usage, and followed there by the list of code-page tables,
// which is built at run time from printer_tables.
constexpr std::string_view usage_text =
    "usage: kestro-virtual-printer [--listen ADDR:PORT]... [--paper 80|58] [--out DIR]\n"
    "         [--idle SECONDS] [--paper-level ok|near-end|out] [--cover-open] [--error]\n"
    "         [--drawer-open] [--no-status] [--no-print-status] [--state-file FILE]\n"
    "         [--code-page NAME]\n"
    "         [--maker TEXT] [--model TEXT] [--serial TEXT] [--session-mode free|queue|reset]\n"
    "Listens on raw TCP as a receipt printer (default 127.0.0.1:9100); --listen may be\n"
    "given several times, one station each (e.g. 127.0.0.10:9100 and 127.0.0.11:9100).\n"
    "Each connection is one job; it is written to DIR/<ADDR_PORT>/job-NNNN.bin (the bytes),\n"
    ".txt (a transcript) and .png (the paper, 576 dots wide for 80 mm, 384 for 58 mm),\n"
    "and logged as one line here and in DIR/jobs.log. DIR defaults to virtual-printer-out.\n"
    "A connection that sends nothing for --idle seconds (default 30) is closed and its\n"
    "bytes are its job.\n"
    "Text prints as UTF-8, or through the table NAME for a printer set to that code\n"
    "page; ESC t selects another table. The tables, by their ESC t numbers, are below.\n"
    "Status requests (DLE EOT 1 to 4) are answered from the printer's state, which the\n"
    "options set at start; --no-status takes them and never answers. While it runs, FILE\n"
    "(when there) holds the whole state as the same words without dashes, for example\n"
    "'paper-level=out cover-open', and is read again at every request. A printer with\n"
    "paper out, cover open or an error keeps taking jobs and prints nothing (only the\n"
    ".bin is kept). GS r n (paper sensors, drawer) and GS ( H function 48 (process ID)\n"
    "are answered only once everything before them is drawn: that much is a job of its\n"
    "own; --no-print-status takes them and never answers. GS I n is answered as it arrives with the maker, "
    "model and serial\n"
    "number given (KESTRO, KVP-80 and KVP00001 unless given), the same at every station.\n"
    "--session-mode says what a station does with a connection while another is open:\n"
    "free (the default) reads them all at once; queue accepts up to 3, reads only the\n"
    "first and lets the others wait until it ends, as the common interface boards do;\n"
    "reset resets each further connection at once.\n"
    "FILE may also hold power=off (connections refused), power=off-silent (connections\n"
    "never answered), power=on, and restarts=N: each change of N is a restart. Switching\n"
    "off or restarting drops every connection: what was read is its job, what waited\n"
    "unread or unaccepted is lost. FILE is read every 50 ms for these.\n"
    "Nothing else is ever sent back. Stops on Ctrl-C or SIGTERM. Options that take a\n"
    "value may also be written --option=VALUE.\n";

// Reports an optional problem, then the usage text and every table as " NAME (n)". It returns 2,
// which main hands back as the exit status for both --help and bad options.
int usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "kestro-virtual-printer: " << problem << "\n";
  std::cerr << usage_text << "Tables:";
  // Seven is the length of "Tables:" and of the seven-space indent each wrapped row starts with,
  // so the column count stays right on every row.
  int column = 7;
  for (const auto& table : kestro::vprinter::printer_tables()) {
    const std::string item = " " + std::string(table.name) + " (" + std::to_string(table.escpos) + ")";
    // Wraps before an item would pass column 88: at column 80, an item of 10 characters would
    // reach 90, so it starts a new indented row at column 7 instead.
    if (column + item.size() > 88) {
      std::cerr << "\n       ";
      column = 7;
    }
    std::cerr << item;
    column += static_cast<int>(item.size());
  }
  std::cerr << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kestro::vprinter::ServerOptions options;
  options.out = "virtual-printer-out";
  // --option=VALUE is --option VALUE.
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t eq = arg.find('=');
    // Only arguments starting with "--" are split, at their first '=': "--paper=58" becomes
    // "--paper", "58", and "--out=a=b" keeps "a=b" as the value.
    if (arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      args.push_back(arg.substr(0, eq));
      args.push_back(arg.substr(eq + 1));
    } else {
      args.push_back(arg);
    }
  }
  // Flags and --paper-level are gathered as space-separated words, so that parse_state checks them
  // together once every option has been read.
  std::string state_words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return usage("");
    // These options take no value; each adds its name without the dashes, so "--cover-open" adds "
    // cover-open".
    if (arg == "--cover-open" || arg == "--error" || arg == "--drawer-open" || arg == "--no-status" ||
        arg == "--no-print-status") {
      state_words += " " + std::string(arg.substr(2));
      continue;
    }
    // Anything left must be an option that takes a value; any other name ends the program with the
    // usage text.
    if (arg != "--listen" && arg != "--paper" && arg != "--out" && arg != "--paper-level" &&
        arg != "--state-file" && arg != "--idle" && arg != "--code-page" && arg != "--maker" &&
        arg != "--model" && arg != "--serial" && arg != "--session-mode")
      return usage("unknown option " + std::string(arg));
    // A value option given as the last argument has nothing to take.
    if (i + 1 == args.size()) return usage(std::string(arg) + " needs a value");
    // The value is consumed here, so the loop's own increment then moves past it.
    const std::string_view value = args[++i];
    if (arg == "--listen") {
      auto address = kestro::platform::parse_socket_address(value);
      if (!address) return usage("--listen wants ADDR:PORT, like 127.0.0.10:9100, not " + std::string(value));
      options.listen.push_back(*address);
    } else if (arg == "--paper-level") {
      state_words += " paper-level=" + std::string(value);
    } else if (arg == "--code-page") {
      // An empty result means no table has that name, and the program stops with the usage text.
      options.code_page = kestro::vprinter::printer_table_named(value);
      if (!options.code_page)
        return usage("--code-page wants the name of one of the tables below, not " + std::string(value));
    } else if (arg == "--maker" || arg == "--model" || arg == "--serial") {
      // Sent back between "_" and NUL: printable ASCII only, as a printer holds it.
      const bool printable =
          std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
      // The check allows 1 to 80 characters, each from 0x20 to 0x7e.
      if (value.empty() || value.size() > 80 || !printable)
        return usage(std::string(arg) + " wants 1 to 80 printable ASCII characters, not " +
                     std::string(value));
      // Binds to the identity field named by the option, so one assignment below fills maker,
      // model or serial.
      std::string& field = arg == "--maker"   ? options.identity.maker
                           : arg == "--model" ? options.identity.model
                                              : options.identity.serial;
      field = std::string(value);
    } else if (arg == "--session-mode") {
      using kestro::vprinter::SessionMode;
      if (value == "free") {
        options.sessions = SessionMode::free;
      } else if (value == "queue") {
        options.sessions = SessionMode::queue;
      } else if (value == "reset") {
        options.sessions = SessionMode::reset;
      } else {
        return usage("--session-mode wants free, queue or reset, not " + std::string(value));
      }
    } else if (arg == "--state-file") {
      options.state_file = std::filesystem::path(std::string(value));
    } else if (arg == "--paper") {
      auto paper = kestro::vprinter::parse_paper(value);
      if (!paper) return usage(paper.error());
      options.paper = paper.value();
    } else if (arg == "--idle") {
      // Digits only and at most six of them, so stoi cannot overflow an int. "+5" and "-1" fail
      // the digit check, and "0" yields 0, so all three are rejected.
      const int seconds = value.size() <= 6 && !value.empty() &&
                                  value.find_first_not_of("0123456789") == std::string_view::npos
                              ? std::stoi(std::string(value))
                              : 0;
      if (seconds <= 0) return usage("--idle wants a whole number of seconds, not " + std::string(value));
      options.idle_limit = std::chrono::seconds(seconds);
    } else {
      // Only --out reaches this branch. Repeating an option overwrites its earlier value, except
      // --listen, which adds one station each time.
      options.out = std::string(value);
    }
  }
  // Errors in the state words, such as an unknown --paper-level value, surface here, after every
  // other option has already passed.
  auto state = kestro::vprinter::parse_state(state_words);
  if (!state) return usage(state.error());
  options.state = state.value();
  // The default station is used only when no --listen was given.
  if (options.listen.empty())
    options.listen.push_back(*kestro::platform::parse_socket_address("127.0.0.1:9100"));

  kestro::vprinter::VirtualPrinter printer(options, std::cout);
  // Binding every station happens before anything is printed, so a failure exits with status 1
  // rather than the usage status 2.
  auto bound = printer.open();
  if (!bound) {
    std::cerr << "kestro-virtual-printer: " << bound.error() << "\n";
    return 1;
  }
  // Any width other than 576 dots is labelled as 58 mm paper.
  const int dots = kestro::vprinter::paper_dots(options.paper);
  for (const std::string& station : bound.value()) {
    std::cout << "listening on " << station << ", paper " << (dots == 576 ? "80" : "58") << " mm (" << dots
              << " dots), jobs in " << (options.out / kestro::vprinter::station_folder(station)).string()
              << std::endl;
  }
  // Said only when asked for, so a plain printer's output stays as it was.
  if (options.state_file || options.state != kestro::vprinter::PrinterState{}) {
    // This is reached only with a state file or a state that differs from the default one.
    std::cout << "state " << kestro::vprinter::describe(options.state);
    if (options.state_file) std::cout << ", changed through " << options.state_file->string();
    std::cout << std::endl;
  }
  // Blocks while connections are served and jobs are drawn, and returns once SIGINT or SIGTERM
  // stops the server.
  printer.run_until_signal();
  return 0;
}
