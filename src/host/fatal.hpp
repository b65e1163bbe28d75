#pragma once

#include <string>

namespace kestro::host {

// A fatal start-up text: to the standard error stream, and on Windows, where a
// windowed program has no console, also in a message box.
void report_fatal(const std::string& text);

}  // namespace kestro::host
