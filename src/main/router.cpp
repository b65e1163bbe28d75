#include "main/router.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "joblog/job_log.hpp"
#include "main/app_state.hpp"
#include "printers/printer_store.hpp"
#include "printers/scan.hpp"
#include "printing/print_commands.hpp"
#include "printing/printer_status.hpp"

namespace kestro {

using nlohmann::json;

std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

// How the decoder names a value it did not expect.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Decodes the arguments of one call, key by key, in the table's order.
class Args {
 public:
  Args(std::string_view command, const CallArgs& args) : command_(command), args_(args) {}

  Result<std::string> string(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return make_error(v.error());
    if (!v.value()->is_string())
      return fail(key, "invalid type: " + unexpected(*v.value()) + ", expected a string");
    return v.value()->get<std::string>();
  }

  Result<std::uint16_t> port(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return make_error(v.error());
    return to_port(key, *v.value());
  }

  // A missing key or null means no port.
  Result<std::optional<std::uint16_t>> optional_port(std::string_view key) const {
    if (std::holds_alternative<RawPayload>(args_)) return raw_payload(key);
    const json& a = std::get<json>(args_);
    if (!a.is_object()) return std::optional<std::uint16_t>{};
    const auto it = a.find(key);
    if (it == a.end() || it->is_null()) return std::optional<std::uint16_t>{};
    auto p = to_port(key, *it);
    if (!p) return make_error(p.error());
    return std::optional<std::uint16_t>{p.value()};
  }

  Result<std::vector<PrinterConfig>> printer_list(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return make_error(v.error());
    // The file's reader, walking the parsed value: the same rules and messages,
    // and nothing written out again (a value nested without bound cannot be).
    auto list = read_printer_list(*v.value());
    if (!list) return fail(key, list.error());
    return list;
  }

 private:
  Error fail(std::string_view key, const std::string& reason) const {
    return make_error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                      "`: " + reason);
  }

  Error raw_payload(std::string_view key) const {
    return fail(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload");
  }

  Result<const json*> lookup(std::string_view key) const {
    if (std::holds_alternative<RawPayload>(args_)) return raw_payload(key);
    const json& a = std::get<json>(args_);
    if (a.is_object()) {
      const auto it = a.find(key);
      if (it != a.end()) return &*it;
    }
    return fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }

  Result<std::uint16_t> to_port(std::string_view key, const json& v) const {
    // Integers only; a fraction or an exponent makes a float, which is refused.
    if (v.is_number_integer()) {
      const bool in_range = v.is_number_unsigned()
                                ? v.get<std::uint64_t>() <= 65535
                                : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535;
      if (in_range) return static_cast<std::uint16_t>(v.get<std::uint64_t>());
      return fail(key, "invalid value: integer `" + v.dump() + "`, expected u16");
    }
    return fail(key, "invalid type: " + unexpected(v) + ", expected u16");
  }

  std::string_view command_;
  const CallArgs& args_;
};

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
      send(once, print_ticket(text.value(), role.value(), state_, &trace));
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
      send(once, open_drawer(state_, &trace));
    } else if (name == "set_printers") {
      auto printers = args.printer_list("printers");
      if (bad(printers)) return true;
      send(once, set_printers(std::move(printers).value(), state_, &trace));
    } else if (name == "get_printers") {
      once(true, render_printer_list_compact(get_printers(state_)));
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
          scan_printers(*scan, port.value(), [reply](Result<std::vector<std::string>> found) {
            // A scan that could not try every host says so instead of answering a short list.
            if (!found) return reply(false, json_string("Error: " + found.error()));
            reply(true, json(found.value()).dump(-1, ' ', false, json::error_handler_t::replace));
          });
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
