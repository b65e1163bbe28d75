#include "printers/printer_store.hpp"

#include <fstream>
#include <system_error>

#include "main/app_state.hpp"
#include "platform/paths.hpp"

namespace kestro {

std::optional<std::filesystem::path> printers_file_path() {
  auto base = platform::app_data_dir();
  if (!base) return std::nullopt;
  return *base / "KestroPOS" / "printers.json";
}

std::vector<PrinterConfig> load_printers() {
  const auto path = printers_file_path();
  if (!path) return {};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  // A hundred printers take a few KiB. A larger file is unreadable like any
  // other, and no more than one byte past the limit is read to find that out.
  std::string text(max_printers_file_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return {};
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_printers_file_bytes) return {};
  auto list = parse_printer_list(text);
  if (!list) return {};
  return std::move(list).value();
}

Status save_printers(const std::vector<PrinterConfig>& list) {
  const auto path = printers_file_path();
  if (!path) return make_error("no hay carpeta de datos de la aplicacion");
  std::error_code ec;
  if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ec);
  return platform::replace_file_atomically(*path, render_printer_list(list));
}

std::vector<PrinterConfig> get_printers(AppState& state) {
  auto list = state.printers.lock();
  if (list.poisoned()) return {};
  return *list;
}

Result<std::string> set_printers(std::vector<PrinterConfig> printers, AppState& state) {
  auto list = state.printers.lock();
  if (list.poisoned()) return make_error(std::string(poisoned_lock_text));
  const std::size_t count = printers.size();
  *list = std::move(printers);
  // Held through the save so two saves cannot interleave. The new list is in
  // use either way; a failed save must not be reported as saved, or the
  // cashier loses the list at the next start without knowing.
  const std::string done = std::to_string(count) + " impresoras configuradas";
  if (auto saved = save_printers(*list); !saved)
    return make_error(done + ", pero no se pudieron guardar: " + saved.error());
  return done;
}

}  // namespace kestro
