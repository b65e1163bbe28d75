#include "main/router.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/base64.hpp"
#include "joblog/job_log.hpp"
#include "main/app_state.hpp"
#include "printers/printer_store.hpp"
#include "printers/scan.hpp"
#include "printing/code_page.hpp"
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
    // One reader for the file and the page, so both follow the same rules.
    auto list = parse_printer_list(v.value()->dump(-1, ' ', false, json::error_handler_t::replace));
    if (!list) return fail(key, list.error());
    return list;
  }

  // The value under `key`, or null when the key is absent.
  Result<const json*> optional_value(std::string_view key) const {
    if (std::holds_alternative<RawPayload>(args_)) return raw_payload(key);
    const json& a = std::get<json>(args_);
    if (!a.is_object()) return nullptr;
    const auto it = a.find(key);
    return it == a.end() ? nullptr : &*it;
  }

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

// The largest job a page may send as `bytes`: far above any receipt with logos.
constexpr std::size_t max_job_bytes = 16u << 20;

// How many bytes a padded base64 text of this length decodes to, at most.
std::size_t decoded_length(const std::string& text) {
  std::size_t n = text.size() / 4 * 3;
  if (text.size() % 4 == 0 && !text.empty())
    n -= (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
  return n;
}

// The job of print_ticket and print_to_ip, from `text` (with an optional
// `encoding`) or `bytes`, read at the place of `text`. `owner` keeps the bytes
// the job points to.
Result<PrintJob> read_print_job(const Args& args, std::string& owner) {
  const std::string accepted = "expected one of " + code_page_name_list();
  auto text = args.optional_value("text");
  if (!text) return make_error(text.error());
  auto bytes = args.optional_value("bytes");
  if (!bytes) return make_error(bytes.error());
  auto encoding = args.optional_value("encoding");
  if (!encoding) return make_error(encoding.error());
  const json* code_page =
      encoding.value() != nullptr && !encoding.value()->is_null() ? encoding.value() : nullptr;

  if (bytes.value() != nullptr) {
    if (text.value() != nullptr)
      return args.fail("bytes", "give exactly one of `text` and `bytes`, not both");
    const json& b = *bytes.value();
    if (!b.is_string())
      return args.fail("bytes", "invalid type: " + unexpected(b) + ", expected a base64 string");
    const auto& base64 = b.get_ref<const std::string&>();
    if (decoded_length(base64) > max_job_bytes)
      return args.fail("bytes", "the decoded job is larger than 16 MiB");
    auto decoded = decode_base64(base64);
    if (!decoded) return args.fail("bytes", "not standard base64 (RFC 4648, padding required)");
    if (code_page != nullptr)
      return args.fail("encoding", "applies only to `text`, not to `bytes`; with `text` " + accepted);
    owner = std::move(*decoded);
    return PrintJob{PrintJob::Form::bytes, owner, std::nullopt};
  }

  auto t = args.string("text");
  if (!t) return make_error(t.error());
  owner = std::move(t).value();
  PrintJob job{PrintJob::Form::text, owner, std::nullopt};
  if (code_page != nullptr) {
    if (!code_page->is_string())
      return args.fail("encoding", "invalid type: " + unexpected(*code_page) + ", " + accepted);
    job.code_page = code_page_named(code_page->get_ref<const std::string&>());
    if (!job.code_page)
      return args.fail("encoding", "unknown code page " +
                                       code_page->dump(-1, ' ', false, json::error_handler_t::replace) +
                                       ", " + accepted);
  }
  return job;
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
      std::string data;
      auto job = read_print_job(args, data);
      if (bad(job)) return true;
      auto role = args.string("role");
      if (bad(role)) return true;
      send(once, print_ticket(job.value(), role.value(), state_, &trace));
    } else if (name == "print_to_ip") {
      std::string data;
      auto job = read_print_job(args, data);
      if (bad(job)) return true;
      auto ip = args.string("ip");
      if (bad(ip)) return true;
      auto port = args.port("port");
      if (bad(port)) return true;
      send(once, print_to_ip(job.value(), ip.value(), port.value(), &trace));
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
          scan_printers(*scan, port.value(), [reply](std::vector<std::string> found) {
            reply(true, json(found).dump(-1, ' ', false, json::error_handler_t::replace));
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
