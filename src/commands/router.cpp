#include "commands/router.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands/app_state.hpp"
#include "common/args.hpp"
#include "joblog/job_log.hpp"
#include "printers/printer_store.hpp"
#include "printers/scan.hpp"
#include "printing/print_commands.hpp"
#include "printing/printer_status.hpp"

namespace kestro {

using nlohmann::json;

namespace {

// The page's arguments were parsed into a JSON value before they reach the
// router, so a duplicate member in `printers` has already kept its last value;
// the file's reader sees the raw text and refuses duplicates. The record rules
// are otherwise the same for both.
Result<std::vector<PrinterConfig>> printer_list(const Args& args, std::string_view key) {
  auto v = args.value(key);
  if (!v) return make_error(v.error());
  auto list = parse_printer_list(compact_json(*v.value()));
  if (!list) return args.fail(key, list.error());
  return list;
}

// The commands that talk to a printer or replace the list: what a support call
// after a lost ticket asks about.
bool is_logged(std::string_view name) {
  return name == "print_ticket" || name == "print_to_ip" || name == "print_test" || name == "open_drawer" ||
         name == "printer_status" || name == "set_printers";
}

// Never throws: the reply must go out whatever happens to its log line.
void log_reply(JobLog& log, std::string_view name, const JobTrace& trace, bool ok,
               const std::string& json_text, std::chrono::steady_clock::time_point started) noexcept {
  try {
    const auto took = std::chrono::steady_clock::now() - started;
    log.append({std::string(name), trace, ok, json_text,
                std::chrono::duration_cast<std::chrono::milliseconds>(took)});
  } catch (...) {
    // A line lost; the command is not.
  }
}

void send(const Reply& reply, const Result<std::string>& r) {
  if (r)
    reply(true, json_string(r.value()));
  else
    reply(false, json_string(r.error()));
}

}  // namespace

void log_printer_file_load(JobLog& log, const PrinterFileLoad& load) {
  if (load.problem.empty()) return;
  JobTrace trace;
  if (const auto path = printers_file_path()) trace.note = path->string();
  log.append({"startup", trace, false,
              json_string("printers.json no es una lista de impresoras: " + load.problem),
              std::chrono::milliseconds(0)});
}

Router::Router(AppState& state, ScanRuntime* scan, JobLog* log) : state_(state), scan_(scan), log_(log) {}

bool Router::handle(std::string_view name, const CallArgs& call_args, Reply reply) const {
  const Args args(name, call_args);
  bool replied = false;
  JobTrace trace;
  const bool logged = log_ != nullptr && is_logged(name);
  const auto started = std::chrono::steady_clock::now();
  const Reply once = [&](bool ok, std::string json_text) {
    if (logged) log_reply(*log_, name, trace, ok, json_text, started);
    replied = true;
    reply(ok, std::move(json_text));
  };
  // Rejects with the argument error; true when the call must stop here.
  const auto bad = [&](const auto& decoded) {
    if (decoded) return false;
    once(false, json_string(decoded.error()));
    return true;
  };
  try {
    if (name == "print_ticket") {
      auto text = args.string("text");
      if (bad(text)) return true;
      auto role = args.string("role");
      if (bad(role)) return true;
      send(once, print_ticket(text.value(), role.value(), state_.printers, &trace));
    } else if (name == "print_to_ip") {
      auto text = args.string("text");
      if (bad(text)) return true;
      auto ip = args.string("ip");
      if (bad(ip)) return true;
      auto port = args.port("port");
      if (bad(port)) return true;
      send(once, print_to_ip(text.value(), ip.value(), port.value(), &trace));
    } else if (name == "print_test") {
      auto ip = args.string("ip");
      if (bad(ip)) return true;
      auto port = args.port("port");
      if (bad(port)) return true;
      send(once, print_test(ip.value(), port.value(), &trace));
    } else if (name == "printer_status") {
      auto ip = args.string("ip");
      if (bad(ip)) return true;
      auto port = args.port("port");
      if (bad(port)) return true;
      const auto status = printer_status(ip.value(), port.value(), &trace);
      if (status)
        once(true, status_json(status.value()));
      else
        once(false, json_string(status.error()));
    } else if (name == "open_drawer") {
      send(once, open_drawer(state_.printers, &trace));
    } else if (name == "set_printers") {
      auto printers = printer_list(args, "printers");
      if (bad(printers)) return true;
      send(once, set_printers(std::move(printers).value(), state_.printers, &trace));
    } else if (name == "get_printers") {
      once(true, render_printer_list_compact(get_printers(state_.printers)));
    } else if (name == "scan_printers") {
      if (scan_ == nullptr) {
        once(false, json_string("Error: busqueda de impresoras no disponible"));
        return true;
      }
      // The task owns copies of the whole call; this thread returns at once. The
      // original reply stays here only for the case that spawning itself fails.
      scan_->spawn([scan = scan_, command = std::string(name), copy = call_args, reply] {
        try {
          const auto port = Args(command, copy).optional_port("port");
          if (!port) return reply(false, json_string(port.error()));
          scan_printers(*scan, port.value(),
                        [reply](std::vector<std::string> found) { reply(true, compact_json(json(found))); });
        } catch (const std::exception& e) {
          reply(false, json_string(std::string("Error interno: ") + e.what()));
        }
      });
      replied = true;
    } else {
      return false;
    }
  } catch (const std::exception& e) {
    // A fault inside a handler still gets its one reply; the process goes on.
    if (!replied) once(false, json_string(std::string("Error interno: ") + e.what()));
  } catch (...) {
    if (!replied) once(false, json_string("Error interno"));
  }
  return true;
}

}  // namespace kestro
