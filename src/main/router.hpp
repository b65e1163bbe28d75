#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace kestro {

struct AppState;
class JobLog;
struct PrinterFileLoad;
class ScanRuntime;

// Raw bytes given instead of JSON arguments.
struct RawPayload {
  std::string bytes;
};

// What the page passed: a JSON value (normally an object) or a raw byte payload.
using CallArgs = std::variant<nlohmann::json, RawPayload>;

// One-shot reply. `json` is compact JSON text: the success value when ok, the
// failure value (a JSON string) otherwise. May be called from a worker thread.
using Reply = std::function<void(bool ok, std::string json)>;

// Turns a text into its JSON string form, for failure values.
std::string json_string(std::string_view text);

// The command router: matches the command names and calls their handlers.
class Router {
 public:
  // `scan` may be null only in builds or tests that never scan. `log`, when
  // given, gets one line per printer command and set_printers.
  Router(AppState& state, ScanRuntime* scan, JobLog* log = nullptr);

  // Returns false, without replying, when `name` is not one of the commands; the
  // caller then rejects with "Command {} not found". Otherwise `reply` has been
  // called, or will be called by a scan task, exactly once.
  bool handle(std::string_view name, const CallArgs& args, Reply reply) const;

 private:
  AppState& state_;
  ScanRuntime* scan_;
  JobLog* log_;
};

// The start-up line for a printers.json that is there but gave no list, with
// the reader's message; nothing when the file loaded or is absent.
void log_printer_file_load(JobLog& log, const PrinterFileLoad& load);

// The rejection for a name no handler recognises.
std::string command_not_found_text(std::string_view name);

}  // namespace kestro
