#include "printers/printer_store.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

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
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {};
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

std::vector<PrinterConfig> get_printers(PrinterList& printers) {
  auto list = printers.lock();
  if (list.poisoned()) return {};
  return *list;
}

Result<std::string> set_printers(std::vector<PrinterConfig> replacement, PrinterList& printers) {
  auto list = printers.lock();
  if (list.poisoned()) return make_error(std::string(poisoned_lock_text));
  const std::size_t count = replacement.size();
  *list = std::move(replacement);
  // Held through the save so two saves cannot interleave. The new list is in
  // use either way; a failed save must not be reported as saved, or the
  // cashier loses the list at the next start without knowing.
  const std::string done = std::to_string(count) + " impresoras configuradas";
  if (auto saved = save_printers(*list); !saved)
    return make_error(done + ", pero no se pudieron guardar: " + saved.error());
  return done;
}

}  // namespace kestro
