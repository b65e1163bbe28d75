#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

// The machine's IPv4 interface addresses in dotted decimal, in the order the
// system lists them, without loopback interfaces. Empty when none can be read.
// Windows reads them from the report of ipconfig (ipconfig_report_addresses),
// other systems from their interface list.
std::vector<std::string> ipv4_interface_addresses();

// Runs `program` with no arguments (found on the program search path), with
// empty standard input, and waits for it to end. Gives its standard output as
// raw bytes (standard error is read and dropped; the exit status is ignored),
// or none when it cannot be started.
std::optional<std::string> run_captured(std::string_view program);

// The program's arguments after its name, as UTF-8 (Windows hands main() the
// legacy code page instead, which loses every letter outside it).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes standard input and output carry bytes unchanged (Windows would
// otherwise translate line ends and stop reading at Ctrl-Z).
void use_binary_stdio();

// Raises the soft limit on open files towards `wanted` (never past the hard
// limit, never lowering it): a scan holds one socket per probed host.
void raise_open_file_limit(unsigned long wanted);

// The soft limit on open files, or none where the system sets no such limit.
std::optional<unsigned long> open_file_limit();

}  // namespace kestro::platform
