#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_trace.hpp"

namespace kestro {

// The log is bounded: past this size the file is rotated, and this many files
// are kept in all (kestro-pos.log and kestro-pos.log.1 to .4, oldest last).
inline constexpr std::uintmax_t job_log_rotate_bytes = 1024 * 1024;
inline constexpr int job_log_files = 5;

// One line of the log: what a command did and what its caller was told.
struct JobEntry {
  std::string command;
  JobTrace trace;
  bool ok = true;
  std::string reply;  // the reply's compact JSON, as the caller got it
  std::chrono::milliseconds duration{0};
};

// <application-data folder>/KestroPOS/logs, beside printers.json; none when
// there is no application-data folder.
std::optional<std::filesystem::path> job_log_folder();

// The line for `entry`, without its line feed. Texts are JSON strings, so a
// name or a reply can never start a line of its own, and the reply ends the
// line as JSON (a long one cut and quoted):
// 2025-05-01T20:14:03.123Z print_ticket printer="Cocina" address="127.0.0.10:9100" bytes=241 ms=12 ok
// "Impreso OK en Cocina (127.0.0.10)" A ticket's role follows the address as role="...", then
// the word fallback when no printer had it; a non-empty note comes as note="..." before ok/error.
std::string format_job_line(const JobEntry& entry, std::chrono::system_clock::time_point when);

// Appends lines to <folder>/kestro-pos.log. Safe to share between threads.
class JobLog {
 public:
  explicit JobLog(std::optional<std::filesystem::path> folder);

  // Writes one line, rotating first when the file would pass the limit. Never
  // throws and never reports: a log that cannot be written changes no reply.
  void append(const JobEntry& entry) noexcept;

  // The current file, if there is a folder.
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  void rotate() const;

  std::optional<std::filesystem::path> file_;
  std::mutex mutex_;
};

// The last `count` lines of the log whose current file is `file`, oldest
// first, taken from the rotated files as well when the current one is short.
std::vector<std::string> last_log_lines(const std::filesystem::path& file, std::size_t count);

}  // namespace kestro
