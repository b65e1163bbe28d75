#include "joblog/job_log.hpp"

#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/utc_time.hpp"
#include "platform/paths.hpp"

namespace kestro {
namespace {

// Longer texts are cut, so no page-given name can blow up a line.
constexpr std::size_t max_field_bytes = 512;
constexpr std::size_t max_outcome_bytes = 2048;

std::string rotated(const std::filesystem::path& file, int n) {
  return file.string() + "." + std::to_string(n);
}

// Cut at a character boundary, marked with "...".
std::string clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string quoted(std::string_view text, std::size_t limit) {
  return nlohmann::json(clip(text, limit)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text reply as its (cut) text; an object such as a status as it is, unless
// it is too long to keep whole.
std::string reply_field(const std::string& reply) {
  const auto value = nlohmann::json::parse(reply, nullptr, false);
  if (value.is_string()) return quoted(value.get<std::string>(), max_outcome_bytes);
  // As sent: parsing and writing it again would reorder an object's members.
  if (!value.is_discarded() && reply.size() <= max_outcome_bytes) return reply;
  return quoted(reply, max_outcome_bytes);
}

}  // namespace

std::optional<std::filesystem::path> job_log_folder() {
  auto base = platform::app_data_dir();
  if (!base) return std::nullopt;
  return *base / "KestroPOS" / "logs";
}

std::string format_job_line(const JobEntry& e, std::chrono::system_clock::time_point when) {
  std::string line = utc_iso_time(when);
  line += ' ';
  line += clip(e.command, 64);
  line += " printer=" + quoted(e.trace.printer, max_field_bytes);
  line += " address=" + quoted(e.trace.address, max_field_bytes);
  if (e.trace.role) {
    line += " role=" + quoted(*e.trace.role, max_field_bytes);
    if (e.trace.fallback) line += " fallback";
  }
  line += " bytes=" + std::to_string(e.trace.bytes);
  line += " ms=" + std::to_string(e.duration.count());
  if (!e.trace.note.empty()) line += " note=" + quoted(e.trace.note, max_field_bytes);
  line += e.ok ? " ok " : " error ";
  line += reply_field(e.reply);
  // The command name is ours, but a line must stay one line whatever it holds.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

JobLog::JobLog(std::optional<std::filesystem::path> folder) {
  if (folder) file_ = *folder / "kestro-pos.log";
}

void JobLog::rotate() const {
  std::error_code ec;
  std::filesystem::remove(rotated(*file_, job_log_files - 1), ec);
  for (int n = job_log_files - 2; n >= 1; --n)
    std::filesystem::rename(rotated(*file_, n), rotated(*file_, n + 1), ec);
  std::filesystem::rename(*file_, rotated(*file_, 1), ec);
}

void JobLog::append(const JobEntry& entry) noexcept {
  if (!file_) return;
  try {
    const std::string line = format_job_line(entry, std::chrono::system_clock::now()) + "\n";
    const std::lock_guard<std::mutex> hold(mutex_);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(*file_, ec);
    if (!ec && size > 0 && size + line.size() > job_log_rotate_bytes) rotate();
    if (!platform::append_to_regular_file(*file_, line)) {
      std::filesystem::create_directories(file_->parent_path(), ec);
      (void)platform::append_to_regular_file(*file_, line);
    }
  } catch (...) {
    // Out of memory or a broken file system: the command's reply goes out regardless.
  }
}

std::vector<std::string> last_log_lines(const std::filesystem::path& file, std::size_t count) {
  std::deque<std::string> lines;
  for (int n = 0; n < job_log_files && lines.size() < count; ++n) {
    const std::filesystem::path path = n == 0 ? file.string() : rotated(file, n);
    // Only files: reading a FIFO would wait for a writer.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::vector<std::string> these;
    for (std::string line; std::getline(in, line);) these.push_back(std::move(line));
    for (auto it = these.rbegin(); it != these.rend() && lines.size() < count; ++it)
      lines.push_front(std::move(*it));
  }
  return {lines.begin(), lines.end()};
}

}  // namespace kestro
