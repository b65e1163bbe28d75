#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/job_trace.hpp"
#include "common/result.hpp"
#include "printers/printer_config.hpp"

namespace kestro {

// <application-data folder>/KestroPOS/printers.json, worked out afresh each call;
// none when there is no application-data folder.
std::optional<std::filesystem::path> printers_file_path();

// A printers file larger than this is unreadable: a hundred printers take a few KiB.
inline constexpr std::size_t max_printers_file_bytes = 1024 * 1024;

// What a load found: the list (empty on any failure) and, when a file is there
// but gave no list, why not (the reader's own message for a bad list).
struct PrinterFileLoad {
  std::vector<PrinterConfig> list;
  std::string problem;
};
PrinterFileLoad load_printers_reporting();

// The list saved in the file, or an empty list on any failure. Never reports.
std::vector<PrinterConfig> load_printers();

// Replaces the file's content atomically (temporary file, flush, rename).
// A file there that is not a printer list is first kept beside it as
// printers.json.bad-<UTC time>, so a hand-edited list with a typo can be mended.
// The error says why the list did not reach the file. `trace`, when given,
// gets the bytes written and a note of any kept file.
Status save_printers(const std::vector<PrinterConfig>& list, JobTrace* trace = nullptr);

// A copy of the list; empty when the lock is poisoned.
std::vector<PrinterConfig> get_printers(PrinterList& printers);

// Replaces the list in memory and in the file: "{n} impresoras configuradas".
// Fails with the poisoned-lock error (nothing changes), or, when the file could
// not be written, with a text saying the new list is in use but not saved.
Result<std::string> set_printers(std::vector<PrinterConfig> replacement, PrinterList& printers,
                                 JobTrace* trace = nullptr);

}  // namespace kestro
