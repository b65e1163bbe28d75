#pragma once

#include <utility>
#include <vector>

#include "printers/printer_config.hpp"

namespace kestro {

// The program-wide state: the printer list behind the program's only lock.
struct AppState {
  explicit AppState(std::vector<PrinterConfig> list) : printers(std::move(list)) {}
  PrinterList printers;
};

}  // namespace kestro
