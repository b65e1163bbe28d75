#include "commands/router.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands/app_state.hpp"
#include "common/args.hpp"
#include "common/base64.hpp"
#include "joblog/job_log.hpp"
#include "outbox/outbox.hpp"
#include "printers/printer_store.hpp"
#include "printers/scan.hpp"
#include "printing/code_page.hpp"
#include "printing/print_commands.hpp"
#include "printing/printer_status.hpp"

namespace kestro {

using nlohmann::json;

namespace {

// The page's arguments were parsed into a JSON value before they reach the
// router, so a duplicate member in `printers` has already kept its last value;
// the file's reader sees the raw text and refuses duplicates. The record rules
// and messages are otherwise the file's: its reader walks the parsed value, and
// nothing is written out again (a value nested without bound cannot be).
Result<std::vector<PrinterConfig>> printer_list(const Args& args, std::string_view key) {
  auto v = args.value(key);
  if (!v) return make_error(v.error());
  auto list = read_printer_list(*v.value());
  if (!list) return args.fail(key, list.error());
  return list;
}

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
      return args.fail("encoding", "unknown code page " + compact_json(*code_page) + ", " + accepted);
  }
  return job;
}

// The commands that talk to a printer or replace the list: what a support call
// after a lost ticket asks about.
bool is_logged(std::string_view name) {
  return name == "print_ticket" || name == "print_to_ip" || name == "print_test" || name == "open_drawer" ||
         name == "printer_status" || name == "set_printers" || name == "queue_ticket" ||
         name == "retry_job" || name == "cancel_job";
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

bool is_outbox_command(std::string_view name) {
  return name == "queue_ticket" || name == "job_status" || name == "list_jobs" || name == "retry_job" ||
         name == "cancel_job";
}

// The outbox's commands; `outbox` is there.
void handle_outbox(Outbox& outbox, std::string_view name, const Args& args, const Reply& once,
                   JobTrace& trace) {
  const auto answer = [&](const Result<OutboxJob>& job) {
    if (!job) return once(false, json_string(job.error()));
    trace.printer = job.value().printer;
    trace.address = job.value().address;
    once(true, job_json(job.value()));
  };
  if (name == "queue_ticket") {
    std::string data;
    auto job = read_print_job(args, data);
    if (!job) return once(false, json_string(job.error()));
    auto role = args.string("role");
    if (!role) return once(false, json_string(role.error()));
    auto id = outbox.queue(job.value(), role.value());
    if (!id) return once(false, json_string(id.error()));
    trace.bytes = data.size();
    trace.note = id.value();
    return once(true, compact_json(json{{"id", id.value()}}));
  }
  if (name == "list_jobs") {
    auto jobs = outbox.list();
    if (!jobs) return once(false, json_string(jobs.error()));
    std::string text = "[";
    for (const auto& j : jobs.value()) {
      if (text.size() > 1) text += ',';
      text += job_json(j);
    }
    return once(true, text + "]");
  }
  auto id = args.string("id");
  if (!id) return once(false, json_string(id.error()));
  if (name == "job_status") return answer(outbox.status(id.value()));
  if (name == "retry_job") return answer(outbox.retry(id.value()));
  answer(outbox.cancel(id.value()));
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

void log_outbox_open(JobLog& log, const OutboxStore& store) {
  if (store.usable()) return;
  log.append({"startup", JobTrace{}, false, json_string(outbox_unavailable_text(store.problem())),
              std::chrono::milliseconds(0)});
}

void log_job_change(JobLog& log, const OutboxJob& job) {
  if (job.state == JobState::sending) return;
  JobTrace trace;
  trace.printer = job.printer;
  trace.address = job.address;
  trace.note = job.id;
  const bool ok = job.last_error.empty();
  std::string what(to_string(job.state));
  if (!ok) what += ": " + job.last_error;
  log.append({"outbox", trace, ok, json_string(what), std::chrono::milliseconds(0)});
}

Router::Router(AppState& state, ScanRuntime* scan, JobLog* log, Outbox* outbox)
    : state_(state), scan_(scan), log_(log), outbox_(outbox) {}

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
      send(once, print_ticket(job.value(), role.value(), state_.printers, &trace));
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
      send(once, open_drawer(state_.printers, &trace));
    } else if (name == "set_printers") {
      auto printers = printer_list(args, "printers");
      if (bad(printers)) return true;
      send(once, set_printers(std::move(printers).value(), state_.printers, &trace));
    } else if (is_outbox_command(name)) {
      if (outbox_ == nullptr)
        once(false,
             json_string(outbox_unavailable_text("solo la ventana de Kestro POS tiene cola de impresion")));
      else
        handle_outbox(*outbox_, name, args, once, trace);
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
          scan_printers(*scan, port.value(), [reply](Result<std::vector<std::string>> found) {
            // A scan that could not try every host says so instead of answering a short list.
            if (!found) return reply(false, json_string("Error: " + found.error()));
            reply(true, compact_json(json(found.value())));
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
