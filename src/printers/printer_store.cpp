#include "printers/printer_store.hpp"

#include <fstream>
#include <system_error>

#include "common/utc_time.hpp"
#include "platform/paths.hpp"

namespace kestro {

std::optional<std::filesystem::path> printers_file_path() {
  auto base = platform::app_data_dir();
  if (!base) return std::nullopt;
  return *base / "KestroPOS" / "printers.json";
}

namespace {

// The file's bytes, or why they could not be had; none when there is no file.
std::optional<Result<std::string>> read_printer_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return std::nullopt;
  if (!std::filesystem::is_regular_file(status)) return Result<std::string>(make_error("no es un archivo"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Result<std::string>(make_error("no se pudo abrir"));
  // A hundred printers take a few KiB. A larger file is unreadable like any
  // other, and no more than one byte past the limit is read to find that out.
  std::string text(max_printers_file_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Result<std::string>(make_error("no se pudo leer"));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_printers_file_bytes) {
    return Result<std::string>(make_error("mayor de " + std::to_string(max_printers_file_bytes) + " bytes"));
  }
  return Result<std::string>(std::move(text));
}

// printers.json.bad-20250501T201403Z beside `path`, not yet taken.
std::filesystem::path kept_file_path(const std::filesystem::path& path) {
  const std::string base = path.string() + ".bad-" + utc_file_stamp(std::chrono::system_clock::now());
  std::filesystem::path kept = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(kept, ec); ++n) kept = base + "-" + std::to_string(n);
  return kept;
}

}  // namespace

PrinterFileLoad load_printers_reporting() {
  const auto path = printers_file_path();
  if (!path) return {};
  const auto text = read_printer_file(*path);
  if (!text) return {};
  if (!text->ok()) return {{}, text->error()};
  auto list = parse_printer_list(text->value());
  if (!list) return {{}, list.error()};
  return {std::move(list).value(), {}};
}

std::vector<PrinterConfig> load_printers() { return load_printers_reporting().list; }

Status save_printers(const std::vector<PrinterConfig>& list, JobTrace* trace) {
  const auto path = printers_file_path();
  if (!path) return make_error("no hay carpeta de datos de la aplicacion");
  std::error_code ec;
  if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ec);
  // Only an unreadable list is kept: a good one is what the page just replaced.
  if (const auto old = read_printer_file(*path); old && old->ok() && !parse_printer_list(old->value())) {
    const auto kept = kept_file_path(*path);
    const Status copied = platform::replace_file_atomically(kept, old->value());
    if (trace)
      trace->note = copied ? "lista ilegible guardada como " + kept.filename().string()
                           : "no se pudo guardar la lista ilegible: " + copied.error();
  }
  const std::string text = render_printer_list(list);
  // Never write a file that the next start would refuse to read.
  if (text.size() > max_printers_file_bytes) {
    return make_error("la lista ocupa mas de " + std::to_string(max_printers_file_bytes) + " bytes");
  }
  auto written = platform::replace_file_atomically(*path, text);
  if (written && trace) trace->bytes = text.size();
  return written;
}

std::vector<PrinterConfig> get_printers(PrinterList& printers) {
  auto list = printers.lock();
  if (list.poisoned()) return {};
  return *list;
}

Result<std::string> set_printers(std::vector<PrinterConfig> replacement, PrinterList& printers,
                                 JobTrace* trace) {
  auto list = printers.lock();
  if (list.poisoned()) return make_error(std::string(poisoned_lock_text));
  const std::size_t count = replacement.size();
  *list = std::move(replacement);
  // Held through the save so two saves cannot interleave. The new list is in
  // use either way; a failed save must not be reported as saved, or the
  // cashier loses the list at the next start without knowing.
  const std::string done = std::to_string(count) + " impresoras configuradas";
  if (auto saved = save_printers(*list, trace); !saved)
    return make_error(done + ", pero no se pudieron guardar: " + saved.error());
  return done;
}

}  // namespace kestro
