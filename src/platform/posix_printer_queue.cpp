// CUPS queues, asked through IPP on the local scheduler's connection only:
// the library's destination lookups could browse the network for printers.
#include <cups/cups.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/printer_queue.hpp"

namespace kestro::platform {
namespace {

// How often a submitted job's state is asked while waiting for it to end.
constexpr std::chrono::milliseconds job_poll_interval{50};

// Deleters that let unique_ptr close a scheduler connection and free an IPP message, so every
// early return releases them.
struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Connection = std::unique_ptr<http_t, HttpClose>;
using Message = std::unique_ptr<ipp_t, IppDelete>;

// The scheduler of this environment (CUPS_SERVER, client.conf, or the system's).
Connection connect_scheduler() {
  // This is a blocking connection with a 30000 ms timeout. A failed connect yields an empty
  // Connection, which every caller tests before use.
  return Connection(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
}

std::string last_error() {
  // The text of the last CUPS error, or an empty string when the library gives none.
  const char* text = cupsLastErrorString();
  return text != nullptr ? text : "";
}

std::string printer_uri(std::string_view queue) {
  char uri[HTTP_MAX_URI];
  const std::string name(queue);
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   name.c_str());
  return uri;
}

// Every request names its target under the attribute its operation expects ("printer-uri" or
// "job-uri") and carries the current CUPS user name.
Message request(ipp_op_t op, const char* uri_name, const std::string& uri) {
  Message m(ippNewRequest(op));
  ippAddString(m.get(), IPP_TAG_OPERATION, IPP_TAG_URI, uri_name, nullptr, uri.c_str());
  ippAddString(m.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return m;
}

void ask_for(ipp_t* m, std::initializer_list<const char*> names) {
  // ippAddStrings takes a pointer to an array, so the names are copied into contiguous storage
  // first.
  std::vector<const char*> list(names);
  ippAddStrings(m, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(list.size()),
                nullptr, list.data());
}

std::string text_of(ipp_t* m, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(m, name, IPP_TAG_ZERO);
  // Only the first value is read; a missing attribute or value gives an empty string.
  const char* s = a != nullptr ? ippGetString(a, 0, nullptr) : nullptr;
  return s != nullptr ? s : "";
}

int integer_of(ipp_t* m, const char* name, int otherwise) {
  ipp_attribute_t* a = ippFindAttribute(m, name, IPP_TAG_ZERO);
  return a != nullptr ? ippGetInteger(a, 0) : otherwise;
}

bool has_keyword(ipp_t* m, const char* name, std::string_view prefix) {
  // Matches by prefix, so "offline" also matches a reason such as "offline-report". Only
  // keyword-typed values are looked at.
  ipp_attribute_t* a = ippFindAttribute(m, name, IPP_TAG_KEYWORD);
  for (int i = 0; a != nullptr && i < ippGetCount(a); ++i) {
    const char* s = ippGetString(a, i, nullptr);
    if (s != nullptr && std::string_view(s).substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// A failed request: no such queue, or a scheduler that did not answer.
QueueFault fault_of_failed_request() {
  // Reads the status left by the last CUPS call, so it must run straight after the failed request.
  // Any status other than not-found, service-unavailable or internal error counts as refused.
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return QueueFault::missing;
  if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL)
    return QueueFault::unavailable;
  return QueueFault::refused;
}

Message printer_attributes(http_t* http, std::string_view queue) {
  Message req = request(IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", printer_uri(queue));
  ask_for(req.get(), {"printer-state", "printer-state-message", "printer-state-reasons",
                      "printer-is-accepting-jobs", "queued-job-count"});
  // cupsDoRequest takes ownership of the request and frees it, hence release() and not get().
  Message reply(cupsDoRequest(http, req.release(), "/"));
  // Statuses past the successful range are errors. The reply is dropped so that callers see a
  // failure and take the fault from the last CUPS error.
  if (reply && ippGetStatusCode(reply.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) reply.reset();
  return reply;
}

// Waits for the job to end. Completed is printed; canceled or aborted was
// given up by the system; anything else when the time is up, or at a stop, is
// still queued.
QueueOutcome wait_for_job(http_t* http, int job_id, std::chrono::milliseconds limit,
                          const std::atomic<bool>* stop) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d", job_id);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Message req = request(IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", uri);
    ask_for(req.get(), {"job-state", "job-printer-state-message", "job-state-message"});
    Message reply(cupsDoRequest(http, req.release(), "/"));
    if (!reply) return {QueueFault::unavailable, last_error(), 0};
    // A reply without job-state counts as pending, so the loop keeps waiting rather than reporting
    // an end.
    const int state = integer_of(reply.get(), "job-state", IPP_JSTATE_PENDING);
    std::string message = text_of(reply.get(), "job-printer-state-message");
    if (message.empty()) message = text_of(reply.get(), "job-state-message");
    if (state == IPP_JSTATE_COMPLETED) return {};
    if (state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED)
      return {QueueFault::refused, message.empty() ? ippEnumString("job-state", state) : message, 0};
    // This is checked after the query, so even a zero limit or an early stop reads the job's state
    // once.
    if (std::chrono::steady_clock::now() >= deadline || (stop != nullptr && stop->load()))
      return {QueueFault::unfinished, message.empty() ? ippEnumString("job-state", state) : message, 0};
    std::this_thread::sleep_for(job_poll_interval);
  }
}

}  // namespace

Result<std::vector<SystemQueue>> list_queues() {
  Connection http = connect_scheduler();
  if (!http) return make_error("cannot reach the print scheduler at " + std::string(cupsServer()));
  Message def_req(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
  ask_for(def_req.get(), {"printer-name"});
  Message def(cupsDoRequest(http.get(), def_req.release(), "/"));
  // A failed default query leaves the name empty, so no queue is marked default.
  const std::string default_name = def ? text_of(def.get(), "printer-name") : "";

  Message req(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
  ask_for(req.get(), {"printer-name"});
  Message reply(cupsDoRequest(http.get(), req.release(), "/"));
  // No queue at all is answered as "not found".
  if (!reply && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) return make_error(last_error());
  std::vector<SystemQueue> queues;
  for (ipp_attribute_t* a = reply ? ippFirstAttribute(reply.get()) : nullptr; a != nullptr;
       a = ippNextAttribute(reply.get())) {
    // The reply holds several attributes per printer. Only printer-name values in printer groups
    // are taken, which gives one queue per group.
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || ippGetName(a) == nullptr ||
        std::string_view(ippGetName(a)) != "printer-name")
      continue;
    const char* name = ippGetString(a, 0, nullptr);
    if (name != nullptr) queues.push_back({name, default_name == name});
  }
  return queues;
}

QueueOutcome print_raw(std::string_view queue, std::string_view title,
                       std::initializer_list<std::string_view> pieces, std::chrono::milliseconds finish_limit,
                       const std::atomic<bool>* stop) {
  Connection http = connect_scheduler();
  if (!http)
    return {QueueFault::unavailable, "cannot reach the print scheduler at " + std::string(cupsServer()), 0};
  Message printer = printer_attributes(http.get(), queue);
  if (!printer) return {fault_of_failed_request(), last_error(), 0};
  // A stopped queue is reported as paused before any job is created. A missing printer-state
  // counts as idle.
  if (integer_of(printer.get(), "printer-state", IPP_PSTATE_IDLE) == IPP_PSTATE_STOPPED)
    return {QueueFault::paused, text_of(printer.get(), "printer-state-message"), 0};

  const std::string name(queue), job_title(title);
  const int job_id = cupsCreateJob(http.get(), name.c_str(), job_title.c_str(), 0, nullptr);
  // cupsCreateJob returns 0 when the job is not created; the fault then comes from the last error.
  if (job_id == 0) return {fault_of_failed_request(), last_error(), 0};
  QueueOutcome outcome;
  // From here on a failure cancels the job, so half of it never prints later.
  const auto give_up = [&](QueueFault fault, std::string detail) {
    // Cancels on the same connection. The returned copy of outcome keeps the bytes counted so far.
    cupsCancelJob2(http.get(), name.c_str(), job_id, 0);
    outcome.fault = fault;
    outcome.detail = std::move(detail);
    return outcome;
  };
  // The final argument marks this document as the job's last, so finishing it closes the job.
  if (cupsStartDocument(http.get(), name.c_str(), job_id, job_title.c_str(), CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE)
    return give_up(QueueFault::refused, last_error());
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (cupsWriteRequestData(http.get(), piece.data(), piece.size()) != HTTP_STATUS_CONTINUE)
      return give_up(QueueFault::refused, last_error());
    // Counts only pieces whose write the scheduler accepted.
    outcome.bytes += piece.size();
  }
  if (cupsFinishDocument(http.get(), name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return give_up(QueueFault::refused, last_error());
  // The scheduler holds the whole job; printed is what it reports next.
  QueueOutcome waited = wait_for_job(http.get(), job_id, finish_limit, stop);
  // The wait's result carries no byte count, so the count of written bytes is put back.
  waited.bytes = outcome.bytes;
  return waited;
}

QueueState queue_state(std::string_view queue) {
  QueueState s;
  Connection http = connect_scheduler();
  if (!http) {
    s.fault = QueueFault::unavailable;
    s.detail = "cannot reach the print scheduler at " + std::string(cupsServer());
    return s;
  }
  Message printer = printer_attributes(http.get(), queue);
  if (!printer) {
    s.fault = fault_of_failed_request();
    s.detail = last_error();
    return s;
  }
  s.paused = integer_of(printer.get(), "printer-state", IPP_PSTATE_IDLE) == IPP_PSTATE_STOPPED;
  ipp_attribute_t* accepting = ippFindAttribute(printer.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  // A queue that does not report printer-is-accepting-jobs is taken as accepting.
  s.accepting = accepting == nullptr || ippGetBoolean(accepting, 0) != 0;
  s.offline = has_keyword(printer.get(), "printer-state-reasons", "offline") ||
              has_keyword(printer.get(), "printer-state-reasons", "connecting-to-device");
  // A missing queued-job-count gives 0.
  s.jobs_waiting = static_cast<std::size_t>(integer_of(printer.get(), "queued-job-count", 0));
  s.message = text_of(printer.get(), "printer-state-message");
  return s;
}

}  // namespace kestro::platform
