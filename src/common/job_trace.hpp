#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kestro {

// What a printer command or a save did, for the job log: filled in by the
// handler as it goes, so a failure half-way still tells how far it got.
struct JobTrace {
  std::string printer;              // the configured printer's name; empty when the page gave an address
  std::string address;              // "{ip}:{port}" as the command formed it
  std::size_t bytes = 0;            // bytes the system took for the printer (or the file)
  std::string note;                 // anything else worth keeping, such as a kept file
  std::optional<std::string> role;  // the role a ticket asked for
  bool fallback = false;            // no printer has that role: the first printer took the ticket
};

}  // namespace kestro
