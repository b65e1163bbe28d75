// The Windows spooler's raw path: the maker's driver stays installed and passes
// RAW data through to the USB printer unchanged.
// clang-format off
#include <windows.h>  // first: the other system headers build on its macros
#include <winspool.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/printer_queue.hpp"

namespace kestro::platform {
namespace {

// How often a submitted job's state is asked while waiting for it to end.
constexpr std::chrono::milliseconds job_poll_interval{50};

// Converts in two calls: the first only measures the UTF-16 length, the second fills a string of
// exactly that size. An empty view returns early because a zero length would make the measuring
// call fail.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// Passing -1 makes n count the terminator, which the resize drops: L"HP" gives n = 3 and a
// two-byte string.
std::string utf8(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n) - 1);
  return s;
}

// Lets unique_ptr close a spooler handle on every return path of the callers.
struct PrinterClose {
  void operator()(HANDLE h) const { ::ClosePrinter(h); }
};
using Printer = std::unique_ptr<void, PrinterClose>;

// A level's structure from one of the spooler's two-call queries, in an aligned buffer.
template <class Info, class Query>
std::unique_ptr<Info, void (*)(Info*)> query(Query&& ask) {
  // The first call, made with no buffer, only reports the size the answer needs. A size of zero
  // returns an empty pointer with a deleter that does nothing.
  DWORD needed = 0;
  ask(nullptr, 0, &needed);
  if (needed == 0) return {nullptr, [](Info*) {}};
  // Memory from operator new is aligned for the structure at its start and for the strings the
  // spooler packs after it.
  auto* memory = static_cast<Info*>(::operator new(needed));
  std::unique_ptr<Info, void (*)(Info*)> info(memory, [](Info* p) { ::operator delete(p); });
  // If the filling call fails, the result is emptied, so callers see only "no answer" and read the
  // reason from GetLastError.
  if (!ask(reinterpret_cast<BYTE*>(memory), needed, &needed)) info.reset();
  return info;
}

// Open, by its name as the spooler shows it; none when there is no such queue.
Printer open_printer(std::string_view queue, DWORD* error) {
  // OpenPrinterW takes a non-const name pointer, so the name is first copied into a mutable wide
  // string.
  std::wstring name = wide(queue);
  HANDLE h = nullptr;
  if (!::OpenPrinterW(name.data(), &h, nullptr)) {
    *error = ::GetLastError();
    return Printer(nullptr);
  }
  return Printer(h);
}

// Only these three codes mean that no queue has that name; anything else, such as access denied,
// means the queue exists but cannot be used now.
QueueFault fault_of_open(DWORD error) {
  return error == ERROR_INVALID_PRINTER_NAME || error == ERROR_INVALID_NAME || error == ERROR_FILE_NOT_FOUND
             ? QueueFault::missing
             : QueueFault::unavailable;
}

std::unique_ptr<PRINTER_INFO_2W, void (*)(PRINTER_INFO_2W*)> printer_info(HANDLE h) {
  return query<PRINTER_INFO_2W>([h](BYTE* buffer, DWORD size, DWORD* needed) {
    return ::GetPrinterW(h, 2, buffer, size, needed) != 0;
  });
}

// Statuses that mean the job waits for the printer, in the spooler's words.
std::string waiting_reason(DWORD status) {
  // The first matching bit wins, so a job that is both paused and printing reads "job paused".
  if (status & JOB_STATUS_PAUSED) return "job paused";
  if (status & JOB_STATUS_OFFLINE) return "printer offline";
  if (status & JOB_STATUS_PAPEROUT) return "printer out of paper";
  if (status & JOB_STATUS_ERROR) return "printer error";
  if (status & JOB_STATUS_BLOCKED_DEVQ) return "printer blocked";
  if (status & JOB_STATUS_USER_INTERVENTION) return "printer needs attention";
  if (status & JOB_STATUS_PRINTING) return "printing";
  if (status & JOB_STATUS_SPOOLING) return "spooling";
  return "waiting";
}

// Waits for the job to leave the queue printed. A job that is gone counts as
// printed: the spooler deletes finished jobs unless told to keep them.
QueueOutcome wait_for_job(HANDLE h, DWORD job_id, std::chrono::milliseconds limit,
                          const std::atomic<bool>* stop) {
  // The deadline comes from the steady clock, so changing the wall clock neither shortens nor
  // stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto job = query<JOB_INFO_1W>([h, job_id](BYTE* buffer, DWORD size, DWORD* needed) {
      return ::GetJobW(h, job_id, 1, buffer, size, needed) != 0;
    });
    // A failed lookup, which includes a job the spooler has already removed, counts as printed.
    if (!job) return {};
    const DWORD status = job->Status;
    if (status & (JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE)) return {};
    if (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED))
      return {QueueFault::refused, utf8(job->pStatus).empty() ? "job deleted" : utf8(job->pStatus), 0};
    // Time and stop are checked only after the status, so a job that finished by the last poll
    // still succeeds. The reason given is the spooler's own text, or waiting_reason when that is
    // empty.
    if (std::chrono::steady_clock::now() >= deadline || (stop != nullptr && stop->load())) {
      const std::string said = utf8(job->pStatus);
      return {QueueFault::unfinished, said.empty() ? waiting_reason(status) : said, 0};
    }
    // The job is polled every 50 ms until it ends.
    std::this_thread::sleep_for(job_poll_interval);
  }
}

}  // namespace

Result<std::vector<SystemQueue>> list_queues() {
  // Lists local queues and connections to shared ones; level 4 carries only names and attributes.
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD count = 0;
  ::SetLastError(ERROR_SUCCESS);
  auto info = query<PRINTER_INFO_4W>([&](BYTE* buffer, DWORD size, DWORD* needed) {
    return ::EnumPrintersW(flags, nullptr, 4, buffer, size, needed, &count) != 0;
  });
  std::vector<SystemQueue> queues;
  if (!info) {
    // No printer installed answers at once with nothing to copy: an empty list.
    const DWORD error = ::GetLastError();
    if (error == ERROR_SUCCESS) return queues;
    return make_error(os_error_text(static_cast<int>(error)));
  }
  std::wstring default_name;
  DWORD length = 0;
  ::GetDefaultPrinterW(nullptr, &length);
  if (length > 0) {
    default_name.resize(length);
    if (::GetDefaultPrinterW(default_name.data(), &length))
      default_name.resize(length > 0 ? length - 1 : 0);
    else
      default_name.clear();
  }
  for (DWORD i = 0; i < count; ++i) {
    const wchar_t* name = info.get()[i].pPrinterName;
    // The default is marked by an exact match of wide strings, and entries without a name are
    // skipped.
    if (name != nullptr) queues.push_back({utf8(name), !default_name.empty() && default_name == name});
  }
  return queues;
}

QueueOutcome print_raw(std::string_view queue, std::string_view title,
                       std::initializer_list<std::string_view> pieces, std::chrono::milliseconds finish_limit,
                       const std::atomic<bool>* stop) {
  DWORD error = 0;
  Printer printer = open_printer(queue, &error);
  if (!printer) return {fault_of_open(error), os_error_text(static_cast<int>(error)), 0};
  HANDLE h = printer.get();
  // A paused queue is reported before any job exists, so nothing is left waiting in it. If the
  // printer information cannot be read, printing goes ahead.
  if (auto info = printer_info(h); info && (info->Status & PRINTER_STATUS_PAUSED))
    return {QueueFault::paused, "", 0};

  std::wstring doc_name = wide(title);
  // RAW is kept in a writable array because DOC_INFO_1W holds non-const pointers.
  wchar_t raw[] = L"RAW";
  DOC_INFO_1W doc{doc_name.data(), nullptr, raw};
  const DWORD job_id = ::StartDocPrinterW(h, 1, reinterpret_cast<BYTE*>(&doc));
  if (job_id == 0) return {QueueFault::refused, os_error_text(static_cast<int>(::GetLastError())), 0};
  QueueOutcome outcome;
  // From here on a failure deletes the job, so half of it never prints later.
  const auto give_up = [&](DWORD code) {
    outcome.fault = QueueFault::refused;
    outcome.detail = os_error_text(static_cast<int>(code));
    ::SetJobW(h, job_id, 0, nullptr, JOB_CONTROL_DELETE);
    ::EndDocPrinter(h);
    return outcome;
  };
  // Every failure between the start of the page and its end goes through give_up, which deletes
  // the partly written job.
  if (!::StartPagePrinter(h)) return give_up(::GetLastError());
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      // Pieces are sent in chunks of at most 1 MiB.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(piece.size(), 1u << 20));
      DWORD written = 0;
      // A write that reports zero bytes counts as a failure, so a stalled printer cannot keep this
      // loop turning.
      if (!::WritePrinter(h, const_cast<char*>(piece.data()), chunk, &written) || written == 0)
        return give_up(::GetLastError());
      outcome.bytes += written;
      piece.remove_prefix(written);
    }
  }
  if (!::EndPagePrinter(h)) return give_up(::GetLastError());
  if (!::EndDocPrinter(h)) {
    outcome.fault = QueueFault::refused;
    outcome.detail = os_error_text(static_cast<int>(::GetLastError()));
    return outcome;
  }
  // Waiting starts only after EndDocPrinter has handed the whole job to the spooler. The waited
  // outcome then takes the byte count from the writes.
  QueueOutcome waited = wait_for_job(h, job_id, finish_limit, stop);
  waited.bytes = outcome.bytes;
  return waited;
}

QueueState queue_state(std::string_view queue) {
  QueueState s;
  DWORD error = 0;
  Printer printer = open_printer(queue, &error);
  if (!printer) {
    s.fault = fault_of_open(error);
    s.detail = os_error_text(static_cast<int>(error));
    return s;
  }
  auto info = printer_info(printer.get());
  if (!info) {
    s.fault = QueueFault::unavailable;
    s.detail = os_error_text(static_cast<int>(::GetLastError()));
    return s;
  }
  const DWORD status = info->Status;
  s.paused = (status & PRINTER_STATUS_PAUSED) != 0;
  // NOT_AVAILABLE is treated as offline too.
  s.offline = (status & (PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE)) != 0;
  s.accepting = (status & PRINTER_STATUS_PENDING_DELETION) == 0;
  s.jobs_waiting = info->cJobs;
  // Out of paper takes priority over error, and error over offline, when several bits are set.
  if (status & PRINTER_STATUS_PAPER_OUT)
    s.message = "out of paper";
  else if (status & PRINTER_STATUS_ERROR)
    s.message = "error";
  else if (s.offline)
    s.message = "offline";
  return s;
}

}  // namespace kestro::platform
