// Start-up: the printer list, the host with its plug-in, state and command
// handler, the host context (built on its own 8 MiB thread), then the event loop.
#include <optional>
#include <string>
#include <utility>

#include "commands/app_state.hpp"
#include "commands/page_events.hpp"
#include "commands/router.hpp"
#include "host/context.hpp"
#include "host/fatal.hpp"
#include "host/host.hpp"
#include "host/stack_thread.hpp"
#include "joblog/job_log.hpp"
#include "outbox/outbox.hpp"
#include "printers/printer_store.hpp"
#include "printers/scan.hpp"
#include "printing/lanes.hpp"

namespace {

constexpr int startup_failed = 101;

int fail(const std::string& message) {
  kestro::host::report_fatal(message);
  return startup_failed;
}

}  // namespace

int main() {
  using namespace kestro;

  JobLog job_log(job_log_folder());
  PrinterFileLoad loaded = load_printers_reporting();
  log_printer_file_load(job_log, loaded);
  std::vector<PrinterConfig> printers = std::move(loaded.list);

  host::Builder builder;
  builder.plugin(host::shell_open_plugin());
  AppState& state = builder.manage<AppState>(std::move(printers));
  ScanRuntime scans;
  // Outlives the outbox and the lanes, whose jobs tell the page through it.
  PageEvents events;
  // Before the router, after the state and the log its jobs use: at exit the
  // running jobs end, and those still waiting are dropped.
  Lanes lanes;
  // A damaged or unopenable outbox leaves the window and the other commands as
  // they were: its own commands say why, and so does the log.
  const auto outbox_file = outbox_file_path();
  OutboxStore store = outbox_file ? OutboxStore::open(*outbox_file)
                                  : OutboxStore::unavailable("no hay carpeta de datos de la aplicacion");
  log_outbox_open(job_log, store);
  Outbox outbox(
      store, state.printers, {},
      [&job_log, &events](const OutboxJob& job) {
        log_job_change(job_log, job);
        events.publish(job_event(job));
      },
      [&lanes](const std::string& lane, std::function<void()> work) { lanes.post(lane, std::move(work)); });
  outbox.follow_moves({&scans, &state.printers, moves_told_to(&events)});
  outbox.start();
  const Router router(state, &scans, &job_log, &lanes, &outbox, &events);
  builder.invoke_handler([&router](std::string_view name, const CallArgs& args, Reply reply) {
    return router.handle(name, args, std::move(reply));
  });
  // A page that died mid-service is reloaded by the window; the log keeps why and when.
  builder.on_page_lost([&job_log](const host::PageLoss& loss) {
    JobTrace trace;
    trace.note = loss.kind;
    job_log.append({"page_reload", trace, false,
                    json_string("La página de " + loss.window + " se perdió (" + loss.kind +
                                ") y se cargó de nuevo " + loss.url),
                    std::chrono::milliseconds(0)});
  });

  std::optional<Result<host::Context>> context;
  if (!host::run_on_thread_with_stack(host::context_thread_stack, [&] { context = host::build_context(); }))
    return fail("unable to create thread with 8MiB stack");
  if (!context->ok()) return fail("No se pudo construir el contexto de Kestro POS: " + context->error());

  if (const Status ran = builder.run(context->value()); !ran)
    return fail("Error al iniciar Kestro POS: " + ran.error());
  return 0;
}
