// kestro-pos-cli: calls one command through the shell's own router and state.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "args_json.hpp"
#include "commands/app_state.hpp"
#include "commands/command_reference.hpp"
#include "commands/router.hpp"
#include "host/call_args.hpp"
#include "joblog/job_log.hpp"
#include "kestro/build_config.hpp"
#include "outbox/outbox.hpp"
#include "platform/system.hpp"
#include "printers/printer_store.hpp"
#include "printers/scan.hpp"
#include "printers/subnet.hpp"

namespace {

constexpr std::string_view usage_head =
    "usage: kestro-pos-cli COMMAND [ARGS_JSON | - | @FILE]\n"
    "       kestro-pos-cli --raw COMMAND        (standard input is the raw byte payload)\n"
    "       kestro-pos-cli --subnet             (what detection finds and which subnet a scan\n"
    "                                            would use; scans nothing)\n"
    "       kestro-pos-cli log [--lines N]      (the last N lines of the job log, 20 unless\n"
    "                                            given; calls nothing)\n"
    "       kestro-pos-cli help [COMMAND]       (a command's argument keys and replies)\n"
    "       kestro-pos-cli jobs                 (this till's outbox, one job a line: those not\n"
    "                                            yet printed, then the last printed; read-only)\n"
    "Calls one command as the POS page would and prints {\"ok\":...} or {\"err\":...}.\n"
    "ARGS_JSON is the arguments' JSON object; - reads it from standard input, @FILE from\n"
    "a file (for tickets longer than the system lets one argument be).\n";

// The usage with the command list, from the router's own table.
std::string usage_text() {
  std::string text(usage_head);
  std::string line = "Commands:";
  for (const kestro::Command& c : kestro::command_table()) {
    // Before a name would push the line past 78 characters, the line is flushed. The new line is
    // indented nine spaces, the width of "Commands:", so the names stay in one column.
    if (line.size() + 1 + c.name.size() > 78) {
      text += line + "\n";
      line = "         ";
    }
    line += ' ';
    line += c.name;
  }
  // The exit statuses listed here match the values that usage and main return.
  return text + line + "\nExit status: 0 resolved, 1 rejected, 2 usage error.\n";
}

int usage(std::string_view problem) {
  std::cerr << "kestro-pos-cli: " << problem << "\n" << usage_text();
  // Returning 2 lets each caller pass the result straight back as the exit status for a usage
  // error.
  return 2;
}

bool is_command(std::string_view name) {
  for (const kestro::Command& c : kestro::command_table())
    if (c.name == name) return true;
  return false;
}

// A name that is no command is a slip at the keyboard: say so, with the nearest one.
int unknown_command(std::string_view name) {
  std::string problem = "no command is called `" + std::string(name) + "`";
  // An empty answer means no command is close enough, so the message carries no suggestion.
  if (const auto nearest = kestro::nearest_command(name); !nearest.empty())
    problem += "; did you mean `" + std::string(nearest) + "`?";
  return usage(problem);
}

// help: the commands; help COMMAND: its keys and replies; help --markdown: the
// README's command reference, as the test compares it.
int print_help(const std::vector<std::string_view>& args) {
  if (args.size() == 1) {
    std::cout << "Commands (kestro-pos-cli help COMMAND for its arguments and replies):\n";
    for (const kestro::CommandDoc& doc : kestro::command_reference())
      std::cout << "  " << doc.name << std::string(16 - std::min<std::size_t>(doc.name.size(), 15), ' ')
                << doc.summary << "\n";
    return 0;
  }
  // args[0] is "help" itself, so one command name makes a size of 2.
  if (args.size() != 2) return usage("help takes one command at most");
  if (args[1] == "--markdown") {
    std::cout << kestro::command_reference_markdown();
    return 0;
  }
  const kestro::CommandDoc* doc = kestro::find_command_doc(args[1]);
  if (doc == nullptr) return unknown_command(args[1]);
  std::cout << kestro::command_help_text(*doc);
  return 0;
}

// What a technician asks first when a scan finds nothing. Sends no traffic.
int print_subnet() {
  const auto detected = kestro::get_local_subnet();
  const auto pinned = kestro::build::scan_subnet;
  // The line printed below puts .1 and .254 after the chosen subnet, and scan.source says which
  // input the choice came from.
  const auto scan = kestro::choose_scan_subnet(pinned, detected);
  std::cout << "detected: " << detected.value_or("none") << "\n"
            << "pinned: " << (pinned.empty() ? std::string_view("none") : pinned) << "\n"
            << "scan: " << scan.subnet << ".1 to " << scan.subnet << ".254 ("
            << kestro::to_string(scan.source) << ")\n";
  return 0;
}

// The job log's last lines, for whoever answers the phone after a lost ticket.
int print_log(const std::vector<std::string_view>& args) {
  std::size_t count = 20;
  // Only the exact form "log --lines N" changes the count. Bare "log" keeps 20, and any other
  // shape is a usage error.
  if (args.size() == 3 && args[1] == "--lines") {
    const std::string n(args[2]);
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos)
      return usage("--lines wants a whole number, not " + n);
    count = std::stoul(n);
  } else if (args.size() != 1) {
    return usage("log takes only --lines N");
  }
  const auto folder = kestro::job_log_folder();
  if (!folder) {
    std::cerr << "kestro-pos-cli: no application-data folder, so there is no log\n";
    return 1;
  }
  const kestro::JobLog log(folder);
  std::error_code ec;
  // The error_code overload means a path that cannot be checked reads as absent instead of
  // throwing.
  if (!std::filesystem::exists(*log.file(), ec)) {
    std::cerr << "kestro-pos-cli: no log yet at " << log.file()->string() << "\n";
    return 1;
  }
  for (const std::string& line : kestro::last_log_lines(*log.file(), count)) std::cout << line << "\n";
  return 0;
}

// The till's outbox as the page's list_jobs gives it, read without changing a byte.
int print_jobs(const std::vector<std::string_view>& args) {
  if (args.size() != 1) return usage("jobs takes no arguments");
  const auto file = kestro::outbox_file_path();
  if (!file) {
    std::cerr << "kestro-pos-cli: no application-data folder, so there is no outbox\n";
    return 1;
  }
  std::error_code ec;
  if (!std::filesystem::exists(*file, ec)) {
    std::cerr << "kestro-pos-cli: no outbox yet at " << file->string() << "\n";
    return 1;
  }
  const auto store = kestro::OutboxStore::open_read_only(*file);
  // A failed listing gives its error text, which is printed as it is, with exit status 1.
  const auto jobs = store.list(kestro::Outbox::finished_shown);
  if (!jobs) {
    std::cerr << "kestro-pos-cli: " << jobs.error() << "\n";
    return 1;
  }
  for (const auto& job : jobs.value()) std::cout << kestro::job_json(job) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // This runs before either stream is used, because the raw payload comes in on std::cin and every
  // reply goes out on std::cout.
  kestro::platform::use_binary_stdio();
  const std::vector<std::string> arguments = kestro::platform::utf8_arguments(argc, argv);
  // These views point into `arguments`, which must outlive them.
  const std::vector<std::string_view> args(arguments.begin(), arguments.end());
  if (args.empty()) return usage("no command");
  // Asking for help goes to standard output and exits 0. Usage mistakes go to standard error with
  // 2.
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << usage_text();
    return 0;
  }

  std::string name;
  kestro::CallArgs call_args = nlohmann::json::object();
  // The modes that call no command are handled here, before any printers or state are loaded.
  if (args[0] == "--subnet") {
    if (args.size() != 1) return usage("--subnet takes no arguments");
    return print_subnet();
  }
  if (args[0] == "log") return print_log(args);
  if (args[0] == "help") return print_help(args);
  if (args[0] == "jobs") return print_jobs(args);
  if (args[0] == "--raw") {
    if (args.size() != 2) return usage("--raw takes exactly one command");
    name = args[1];
    if (!is_command(name)) return unknown_command(name);
    // In raw mode the call gets the whole of standard input, read to its end, in place of a JSON
    // object.
    call_args = kestro::RawPayload{
        std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>())};
  } else {
    if (args.size() > 2) return usage("too many arguments");
    name = args[0];
    if (!is_command(name)) return unknown_command(name);
    // With no ARGS_JSON, call_args stays the empty object set above.
    if (args.size() == 2) {
      const auto text = kestro::cli::read_args_json(args[1], std::cin);
      if (!text) return usage(text.error());
      // accept runs first only to give a location for bad syntax. Text that is valid JSON but
      // refused by parse_call_args is answered as a rejected call, {"err":...} with exit status 1,
      // not as a usage error.
      if (!nlohmann::json::accept(text.value()))
        return usage("ARGS_JSON is not valid JSON " + kestro::cli::json_syntax_error(text.value()));
      // The window's reader: the same nesting limit and the same refusal.
      auto parsed = kestro::host::parse_call_args(text.value(), name);
      if (!parsed) {
        std::cout << "{\"err\":" << kestro::json_string(parsed.error()) << "}\n";
        return 1;
      }
      call_args = std::move(parsed).value();
    }
  }

  // Loaded, and logged, exactly as the shell does at start.
  kestro::JobLog job_log(kestro::job_log_folder());
  kestro::PrinterFileLoad loaded = kestro::load_printers_reporting();
  kestro::log_printer_file_load(job_log, loaded);
  // loaded.list is moved into the state, so `loaded` must not be read after this line.
  kestro::AppState state(std::move(loaded.list));
  // handle reports through a callback. The future lets main wait for the answer whichever thread
  // the callback runs on.
  std::promise<std::pair<bool, std::string>> done;
  auto answer = done.get_future();
  // After the promise, so that a scan's workers are joined before it goes.
  kestro::ScanRuntime scan_runtime;
  const kestro::Router router(state, &scan_runtime, &job_log);
  // Every name that gets here is in the command table.
  router.handle(name, call_args, [&done](bool ok, std::string json) {
    done.set_value({ok, std::move(json)});
  });

  // This blocks until the callback has set the promise.
  const auto [ok, json] = answer.get();
  // The reply text is written in without quoting, so it must already be JSON. The exit status is 0
  // for ok and 1 for a rejected call.
  std::cout << (ok ? "{\"ok\":" : "{\"err\":") << json << "}\n";
  return ok ? 0 : 1;
}
