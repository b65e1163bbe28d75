#include "commands/router.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands/app_state.hpp"
#include "commands/page_events.hpp"
#include "common/args.hpp"
#include "common/base64.hpp"
#include "joblog/job_log.hpp"
#include "outbox/outbox.hpp"
#include "platform/net.hpp"
#include "printers/printer_store.hpp"
#include "printers/scan.hpp"
#include "printing/code_page.hpp"
#include "printing/identify.hpp"
#include "printing/lanes.hpp"
#include "printing/print_commands.hpp"
#include "printing/printer_status.hpp"
#include "printing/send_to_printer.hpp"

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

// identify_printers' `addresses`: IPv4 addresses, as the scan answers them.
Result<std::vector<std::string>> ipv4_addresses(const Args& args, std::string_view key) {
  auto v = args.value(key);
  if (!v) return make_error(v.error());
  const json& list = *v.value();
  if (!list.is_array())
    return args.fail(key, "invalid type: " + unexpected(list) + ", expected a sequence of IPv4 addresses");
  std::vector<std::string> addresses;
  for (const json& a : list) {
    const auto parsed =
        a.is_string() ? platform::parse_socket_address(a.get_ref<const std::string&>() + ":0") : std::nullopt;
    if (!parsed || parsed->v6)
      return args.fail(key, "invalid value: " + unexpected(a) + ", expected an IPv4 address");
    addresses.push_back(a.get<std::string>());
  }
  return addresses;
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

void send(const ReplyOnce& reply, const Result<std::string>& r) {
  reply.text(r.ok(), r ? r.value() : r.error());
}

// Where a printer with a `mac` that is not at its address is looked for; the
// page hears of a move it found.
PrinterSearch printer_search(const CommandCall& c) {
  return {c.scan, &c.state.printers, moves_told_to(c.events)};
}

// Rejects with the argument error; true when the call must stop here.

template <class T>
bool bad(const CommandCall& c, const Result<T>& decoded) {
  if (decoded) return false;
  c.reply.text(false, decoded.error());
  return true;
}

// Runs a printer exchange on the lane of `lane` (after that printer's earlier
// jobs, beside other printers' jobs), or here when there are no lanes or the
// address did not parse (such a job fails at once, with no network activity).
// A fault inside still gets the call its one reply.
void exchange(const CommandCall& c, const std::string& lane, std::function<void()> work) {
  auto guarded = [reply = c.reply, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      reply.text(false, std::string("Error interno: ") + e.what());
    } catch (...) {
      reply.text(false, "Error interno");
    }
  };
  if (c.lanes == nullptr || lane.empty()) return guarded();
  c.lanes->post(lane, std::move(guarded));
}

// A job that owns its bytes, to travel to a lane.
struct OwnedJob {
  std::string data;
  PrintJob job;
  PrintJob view() const {
    PrintJob j = job;
    j.data = data;
    return j;
  }
};

bool read_owned_job(const CommandCall& c, OwnedJob& out) {
  auto job = read_print_job(c.args, out.data);
  if (bad(c, job)) return false;
  out.job = job.value();
  return true;
}

void print_ticket_command(CommandCall& c) {
  auto owned = std::make_shared<OwnedJob>();
  if (!read_owned_job(c, *owned)) return;
  auto role = c.args.string("role");
  if (bad(c, role)) return;
  // Chosen here, in call order: a ticket after a set_printers uses the new list.
  auto printer = ticket_printer(role.value(), c.state.printers);
  if (!printer) return c.reply.text(false, printer.error());
  const PrinterConfig chosen = printer.value();
  c.trace->printer = chosen.name;
  note_ticket_role(*c.trace, chosen, role.value());
  // A printer with a MAC that is away is looked for; its new address goes into the list.
  const PrinterSearch search = printer_search(c);
  exchange(c, destination_of(chosen)->lane(), [reply = c.reply, trace = c.trace, owned, chosen, search] {
    send(reply, print_ticket_on(chosen, owned->view(), trace.get(), &search));
  });
}

void print_to_ip_command(CommandCall& c) {
  auto owned = std::make_shared<OwnedJob>();
  if (!read_owned_job(c, *owned)) return;
  auto ip = c.args.string("ip");
  if (bad(c, ip)) return;
  auto port = c.args.port("port");
  if (bad(c, port)) return;
  exchange(c, printer_lane(ip.value(), port.value()),
           [reply = c.reply, trace = c.trace, owned, ip = ip.value(), port = port.value()] {
             send(reply, print_to_ip(owned->view(), ip, port, trace.get()));
           });
}

void print_test_command(CommandCall& c) {
  auto ip = c.args.string("ip");
  if (bad(c, ip)) return;
  auto port = c.args.port("port");
  if (bad(c, port)) return;
  exchange(c, printer_lane(ip.value(), port.value()),
           [reply = c.reply, trace = c.trace, ip = ip.value(), port = port.value()] {
             send(reply, print_test(ip, port, trace.get()));
           });
}

void print_to_queue_command(CommandCall& c) {
  auto owned = std::make_shared<OwnedJob>();
  if (!read_owned_job(c, *owned)) return;
  auto queue = c.args.string("queue");
  if (bad(c, queue)) return;
  // A queue's jobs share its lane, as one TCP printer's do.
  exchange(c, QueueDestination(queue.value()).lane(),
           [reply = c.reply, trace = c.trace, owned, queue = queue.value()] {
             send(reply, print_to_queue(owned->view(), queue, trace.get()));
           });
}

void list_system_printers_command(CommandCall& c) {
  const auto queues = list_system_printers();
  if (queues)
    c.reply(true, system_printers_json(queues.value()));
  else
    c.reply.text(false, queues.error());
}

// What the system knows of its queue, on the queue's lane so it sees the jobs before it.
void queue_status_command(CommandCall& c) {
  auto queue = c.args.string("queue");
  if (bad(c, queue)) return;
  exchange(c, QueueDestination(queue.value()).lane(),
           [reply = c.reply, trace = c.trace, queue = queue.value()] {
             const auto status = queue_status(queue, trace.get());
             if (status)
               reply(true, status.value());
             else
               reply.text(false, status.error());
           });
}

void printer_status_command(CommandCall& c) {
  // A queue printer is answered by its system, which knows more than the device would say.
  auto queue_given = c.args.optional_value("queue");
  if (bad(c, queue_given)) return;
  if (queue_given.value() != nullptr) return queue_status_command(c);
  auto ip = c.args.string("ip");
  if (bad(c, ip)) return;
  auto port = c.args.port("port");
  if (bad(c, port)) return;
  // On the printer's lane too: a status request never interleaves with a job.
  exchange(c, printer_lane(ip.value(), port.value()),
           [reply = c.reply, trace = c.trace, ip = ip.value(), port = port.value()] {
             const auto status = printer_status(ip, port, trace.get());
             if (status)
               reply(true, status_json(status.value()));
             else
               reply.text(false, status.error());
           });
}

void identify_printers_command(CommandCall& c) {
  auto addresses = ipv4_addresses(c.args, "addresses");
  if (bad(c, addresses)) return;
  auto port = c.args.optional_port("port");
  if (bad(c, port)) return;
  const std::uint16_t p = port.value().value_or(default_scan_port);
  // Each address on its printer's lane, so that no question cuts into a job;
  // the last to finish answers for all, in the order given.
  struct Asked {
    std::vector<PrinterIdentity> found;
    std::vector<std::size_t> bytes;
    std::atomic<std::size_t> left;
  };
  auto asked = std::make_shared<Asked>();
  const auto& list = addresses.value();
  asked->found.resize(list.size());
  asked->bytes.resize(list.size());
  asked->left = list.size();
  for (const auto& ip : list) c.trace->address += (c.trace->address.empty() ? "" : " ") + ip;
  if (list.empty()) return c.reply(true, identities_json({}));
  for (std::size_t i = 0; i < list.size(); ++i) {
    exchange(c, printer_lane(list[i], p), [reply = c.reply, trace = c.trace, asked, i, ip = list[i], p] {
      JobTrace mine;
      asked->found[i] = identify_printer(ip, p, &mine);
      asked->bytes[i] = mine.bytes;
      if (asked->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      for (const std::size_t b : asked->bytes) trace->bytes += b;
      reply(true, identities_json(asked->found));
    });
  }
}

void open_drawer_command(CommandCall& c) {
  auto printer = drawer_printer(c.state.printers);
  if (!printer) return c.reply.text(false, printer.error());
  const PrinterConfig chosen = printer.value();
  c.trace->printer = chosen.name;
  exchange(c, destination_of(chosen)->lane(),
           [reply = c.reply, trace = c.trace, chosen, search = printer_search(c)] {
             send(reply, open_drawer_on(chosen, trace.get(), &search));
           });
}

void set_printers_command(CommandCall& c) {
  auto printers = printer_list(c.args, "printers");
  if (bad(c, printers)) return;
  send(c.reply, set_printers(std::move(printers).value(), c.state.printers, c.trace.get()));
}

void get_printers_command(CommandCall& c) {
  c.reply(true, render_printer_list_compact(get_printers(c.state.printers)));
}

void scan_printers_command(CommandCall& c) {
  if (c.scan == nullptr) return c.reply.text(false, "Error: busqueda de impresoras no disponible");
  // The task owns copies of the whole call; this thread returns at once.
  c.scan->spawn([scan = c.scan, command = std::string(c.name), copy = c.call_args, reply = c.reply] {
    try {
      const auto port = Args(command, copy).optional_port("port");
      if (!port) return reply.text(false, port.error());
      scan_printers(*scan, port.value(), [reply](Result<std::vector<std::string>> found) {
        // A scan that could not try every host says so instead of answering a short list.
        if (!found) return reply.text(false, "Error: " + found.error());
        reply(true, compact_json(json(found.value())));
      });
    } catch (const std::exception& e) {
      reply.text(false, std::string("Error interno: ") + e.what());
    }
  });
}

// The log names a queue printer's address by its queue, as for print_ticket.
std::string logged_address(std::string_view address) {
  return std::string(queue_of(address).value_or(address));
}

// The outbox's commands. Storing and reading the database is quick and in
// call order; the printing happens on the printer's lane, later.
bool no_outbox(const CommandCall& c) {
  if (c.outbox != nullptr) return false;
  c.reply.text(false, outbox_unavailable_text("solo la ventana de Kestro POS tiene cola de impresion"));
  return true;
}

void answer_job(const CommandCall& c, const Result<OutboxJob>& job) {
  if (!job) return c.reply.text(false, job.error());
  c.trace->printer = job.value().printer;
  c.trace->address = logged_address(job.value().address);
  c.trace->note = job.value().id;
  c.reply(true, job_json(job.value()));
}

// The outbox commands read their arguments first, as every command does, then
// answer that there is no outbox where there is none.
void queue_ticket_command(CommandCall& c) {
  std::string data;
  auto job = read_print_job(c.args, data);
  if (bad(c, job)) return;
  auto role = c.args.string("role");
  if (bad(c, role)) return;
  if (no_outbox(c)) return;
  auto id = c.outbox->queue(job.value(), role.value());
  if (!id) return c.reply.text(false, id.error());
  c.trace->bytes = data.size();
  c.trace->note = id.value();
  c.reply(true, compact_json(json{{"id", id.value()}}));
}

// The commands that take one job's `id` and answer that job.
template <class Act>
void on_job_id(CommandCall& c, Act act) {
  auto id = c.args.string("id");
  if (bad(c, id)) return;
  if (no_outbox(c)) return;
  answer_job(c, act(id.value()));
}

void job_status_command(CommandCall& c) {
  on_job_id(c, [&](const std::string& id) { return c.outbox->status(id); });
}

void list_jobs_command(CommandCall& c) {
  if (no_outbox(c)) return;
  auto jobs = c.outbox->list();
  if (!jobs) return c.reply.text(false, jobs.error());
  std::string text = "[";
  for (const auto& j : jobs.value()) {
    if (text.size() > 1) text += ',';
    text += job_json(j);
  }
  c.reply(true, text + "]");
}

void retry_job_command(CommandCall& c) {
  on_job_id(c, [&](const std::string& id) { return c.outbox->retry(id); });
}

void cancel_job_command(CommandCall& c) {
  on_job_id(c, [&](const std::string& id) { return c.outbox->cancel(id); });
}

// The page's wait for what the shell tells it unasked; answered by the events
// (or the wait's limit), never held on the calling thread.
void next_events_command(CommandCall& c) {
  auto after = c.args.optional_value("after");
  if (bad(c, after)) return;
  std::optional<std::uint64_t> from;
  if (const json* v = after.value(); v != nullptr && !v->is_null()) {
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
      c.reply.text(false, c.args.fail("after", "invalid type: " + unexpected(*v) + ", expected u64").text);
      return;
    }
    from = v->get<std::uint64_t>();
  }
  if (c.events == nullptr)
    return c.reply.text(false, "Error: solo la ventana de Kestro POS avisa a la pagina");
  c.events->wait(from, c.reply);
}

constexpr Command commands[] = {
    {"print_ticket", true, print_ticket_command},
    {"print_to_ip", true, print_to_ip_command},
    {"print_test", true, print_test_command},
    {"open_drawer", true, open_drawer_command},
    {"printer_status", true, printer_status_command},
    {"identify_printers", true, identify_printers_command},
    {"get_printers", false, get_printers_command},
    {"set_printers", true, set_printers_command},
    {"scan_printers", false, scan_printers_command},
    {"print_to_queue", true, print_to_queue_command},
    {"list_system_printers", false, list_system_printers_command},
    {"queue_ticket", true, queue_ticket_command},
    {"job_status", false, job_status_command},
    {"list_jobs", false, list_jobs_command},
    {"retry_job", true, retry_job_command},
    {"cancel_job", true, cancel_job_command},
    {"next_events", false, next_events_command},
};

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
  trace.address = logged_address(job.address);
  trace.note = job.id;
  const bool ok = job.last_error.empty();
  std::string what(to_string(job.state));
  if (!ok) what += ": " + job.last_error;
  log.append({"outbox", trace, ok, json_string(what), std::chrono::milliseconds(0)});
}

std::span<const Command> command_table() { return commands; }

Router::Router(AppState& state, ScanRuntime* scan, JobLog* log, Lanes* lanes, Outbox* outbox,
               PageEvents* events)
    : state_(state), scan_(scan), log_(log), lanes_(lanes), outbox_(outbox), events_(events) {}

bool Router::handle(std::string_view name, const CallArgs& call_args, Reply reply) const {
  const Command* command = nullptr;
  for (const Command& c : commands)
    if (c.name == name) command = &c;
  if (command == nullptr) return false;

  auto trace = std::make_shared<JobTrace>();
  if (log_ != nullptr && command->logged) {
    // Logged where the reply is given, with what the exchange got to by then.
    reply = [log = log_, name = std::string(name), trace, started = std::chrono::steady_clock::now(),
             reply = std::move(reply)](bool ok, std::string json_text) {
      log_reply(*log, name, *trace, ok, json_text, started);
      reply(ok, std::move(json_text));
    };
  }
  const Args args(name, call_args);
  CommandCall call{name,   args,    call_args, state_, scan_,
                   lanes_, outbox_, events_,   trace,  ReplyOnce(std::move(reply))};
  try {
    command->handler(call);
  } catch (const std::exception& e) {
    // A fault inside a handler still gets its one reply; the process goes on.
    call.reply.text(false, std::string("Error interno: ") + e.what());
  } catch (...) {
    call.reply.text(false, "Error interno");
  }
  return true;
}

}  // namespace kestro
